// An application with the account's states and commands over the identity
// fake: a real store (with the audit log), the secret store over a fake
// system store and a private HOME, and one clock (seconds) shared by the
// session slot and the fake, which the test moves by hand.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "audit/audit.hpp"
#include "auth/commands.hpp"
#include "auth/fresh_session.hpp"
#include "auth/session.hpp"
#include "auth/supabase.hpp"
#include "db/db.hpp"
#include "support/pal/fake_secret_store.hpp"
#include "security/key_manager.hpp"
#include "shell/core.hpp"
#include "support/identity_fake.hpp"
#include "support/scoped_env.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::auth::fixture {

using nlohmann::json;
using quil::testing::IdentityFake;

inline constexpr int64_t kStart = 1'800'000'000;  // 2027-01-15, the clock's start

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    for (const char* name : {"SUPABASE_URL", "SUPABASE_ANON_KEY", "QUIL_SUPABASE_BASE_URL", "QUIL_DEVICE_SYNC"}) {
      env_.unset(name);
    }
    app_ = make_app(fake_.url());
  }

  // A fresh application (its own secret cache, an empty slot) over the same
  // system secret store and store file: what a restart gives.
  std::unique_ptr<shell::App> make_app(const std::string& backend) {
    auto app = std::make_unique<shell::App>();
    app->paths().app_data = data_.path();
    auto conn = quil::testing::open_store(data_.path());
    EXPECT_TRUE(audit::create_audit_table(conn));
    app->manage_new<db::DbState>(std::move(conn));
    app->manage_new<security::KeyManagerState>(secret_store_, std::make_shared<security::SecretCache>());
    app->manage_new<AuthClientState>(backend, std::string(IdentityFake::kAnonKey));
    app->manage_new<AuthState>([this] { return now_.load(); });
    register_commands(app->commands());
    return app;
  }

  // Dispatches and waits for the answer.
  shell::Reply call(std::string_view cmd, json args = json::object()) { return call_on(*app_, cmd, std::move(args)); }
  static shell::Reply call_on(shell::App& app, std::string_view cmd, json args) {
    std::mutex mutex;
    std::optional<shell::Reply> reply;
    EXPECT_TRUE(app.dispatch(cmd, std::move(args), [&](shell::Reply r) {
      std::lock_guard lock(mutex);
      reply = std::move(r);
    }));
    app.wait_idle();
    std::lock_guard lock(mutex);
    if (!reply) return std::unexpected(std::string("<no reply>"));
    return *reply;
  }

  // Signs in a new user of the fake; its session.
  AuthSession signed_in(const std::string& email = "ayaka@example.com", const std::string& password = "pw-1") {
    fake_.add_user(email, password);
    auto reply = call("sign_in", {{"email", email}, {"password", password}});
    EXPECT_TRUE(reply) << reply.error();
    return session_of(reply ? reply->dump() : "").value_or(AuthSession{});
  }

  // The session a reply or a stored text holds, nullopt for anything else.
  static std::optional<AuthSession> session_of(const std::string& text) {
    auto read = read_auth_session(text);
    return read ? std::optional<AuthSession>(*read) : std::nullopt;
  }

  std::optional<AuthSession> slot() {
    auto held = (*app_->try_state<AuthState>()).slot.lock();
    return (*held)->session;
  }
  std::optional<std::string> stored_session() const {
    return secret_store_->item("com.quil.desktop.auth_session", security::kSecretStoreAccount);
  }
  std::vector<std::string> audit_rows() {
    auto conn = quil::testing::open_store(data_.path());
    return quil::testing::column(conn, "SELECT action || ' ' || user_id || ' ' || resource_type || ' ' || resource_id "
                                       "FROM audit_log ORDER BY rowid");
  }

  quil::testing::TempDir home_;
  quil::testing::TempDir data_;
  quil::testing::ScopedEnv env_;
  std::atomic<int64_t> now_{kStart};
  IdentityFake fake_{[this] { return now_.load(); }, 120};
  std::shared_ptr<pal::FakeSecretStore> secret_store_ = std::make_shared<pal::FakeSecretStore>();
  std::unique_ptr<shell::App> app_;
};

}  // namespace quil::auth::fixture
