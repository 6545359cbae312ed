// An application with the team-sharing and share-link commands over the loopback team
// backend: a real store, the secret store over a fake system store, and a
// session slot holding Ayaka's session (her token is known to the fake, and
// she is a member of workspace "ws-a").
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/session.hpp"
#include "db/db.hpp"
#include "support/pal/fake_secret_store.hpp"
#include "security/key_manager.hpp"
#include "shell/core.hpp"
#include "support/fake_team_backend.hpp"
#include "support/meeting_rows.hpp"
#include "support/scoped_env.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"
#include "team_share/cloud.hpp"
#include "share/commands.hpp"
#include "team_share/commands.hpp"

namespace quil::team_share::fixture {

using nlohmann::json;
using quil::testing::FakeTeamBackend;

inline constexpr const char* kToken = "tok-ayaka-7f3c";
inline constexpr const char* kUser = "u-ayaka";

namespace paths {
inline constexpr const char* kSharePath = "/rest/v1/shared_meetings";
inline constexpr const char* kSearchPath = "/functions/v1/team-search";
inline constexpr const char* kListPath = "/rest/v1/rpc/list_my_workspaces";
inline constexpr const char* kCreatePath = "/rest/v1/rpc/create_workspace_with_owner";
inline constexpr const char* kCommentsPath = "/rest/v1/shared_comments";
inline constexpr const char* kSettingsPath = "/rest/v1/workspace_settings";
inline constexpr const char* kNotesPath = "/rest/v1/shared_notes";
}  // namespace paths

class TeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    for (const char* name : {"SUPABASE_URL", "QUIL_SUPABASE_BASE_URL"}) env_.unset(name);
    env_.set("QUIL_SUPABASE_BASE_URL", fake_.url());
    env_.set("SUPABASE_ANON_KEY", std::string(FakeTeamBackend::kAnonKey));
    fake_.add_token(kToken, kUser);
    fake_.add_workspace("ws-a", "営業部");
    fake_.add_member("ws-a", kUser, "member");
    app_.paths().app_data = data_.path();
    app_.manage_new<db::DbState>(quil::testing::open_store(data_.path()));
    app_.manage_new<security::KeyManagerState>(std::make_shared<pal::FakeSecretStore>(),
                                               std::make_shared<security::SecretCache>());
    app_.manage_new<auth::AuthState>();
    register_commands(app_.commands());
    share::register_commands(app_.commands());
    sign_in(kToken, kUser);
  }

  void sign_in(const std::string& token, const std::string& user, const std::string& email = "ayaka@example.com") {
    ASSERT_TRUE(auth::replace_session(auth(), auth::AuthSession{.access_token = token,
                                                                .refresh_token = "refresh-1",
                                                                .user_id = user,
                                                                .email = email,
                                                                .expires_at = 1})
                    .has_value());
  }
  // Another user the fake knows, signed in here in Ayaka's place: its token
  // is "tok-<user>", its address "<user>@example.com".
  void sign_in_as(const std::string& user) {
    fake_.add_token("tok-" + user, user);
    sign_in("tok-" + user, user, user + "@example.com");
  }
  void sign_out() { ASSERT_TRUE(auth::replace_session(auth(), std::nullopt).has_value()); }

  auth::AuthState& auth() { return *app_.try_state<auth::AuthState>(); }
  db::DbState& db() { return *app_.try_state<db::DbState>(); }
  TeamStates states() { return *team_states(app_); }

  // Runs f on the shared connection.
  template <class F>
  auto on_store(F f) {
    auto held = db().lock();
    return f(**held);
  }
  void exec(const std::string& sql) {
    on_store([&](db::Connection& c) { quil::testing::exec(c, sql); });
  }
  void add_meeting(const quil::testing::MeetingRow& row) {
    on_store([&](db::Connection& c) { quil::testing::insert_meeting_row(c, row); });
  }

  // Dispatches and waits for the answer.
  shell::Reply call(std::string_view cmd, json args = json::object()) {
    std::mutex mutex;
    std::optional<shell::Reply> reply;
    EXPECT_TRUE(app_.dispatch(cmd, std::move(args), [&](shell::Reply r) {
      std::lock_guard lock(mutex);
      reply = std::move(r);
    }));
    app_.wait_idle();
    std::lock_guard lock(mutex);
    if (!reply) return std::unexpected(std::string("<no reply>"));
    return *reply;
  }

  // Requests the fake received for a path, in order.
  std::vector<quil::testing::FakeRequest> requests_to(const std::string& path) {
    std::vector<quil::testing::FakeRequest> out;
    for (auto& r : fake_.server().requests()) {
      if (r.path == path) out.push_back(std::move(r));
    }
    return out;
  }

  quil::testing::TempDir home_;
  quil::testing::TempDir data_;
  quil::testing::ScopedEnv env_;
  FakeTeamBackend fake_;
  shell::App app_;
};

}  // namespace quil::team_share::fixture
