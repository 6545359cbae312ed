// An application with the local workspace administration's commands over a
// real store and a session slot, and a few people: Ayaka creates the
// workspaces she owns; the others get membership rows as a test needs.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>

#include "auth/session.hpp"
#include "db/db.hpp"
#include "shell/core.hpp"
#include "support/app_call.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"
#include "workspace/commands.hpp"

namespace quil::workspace::fixture {

using nlohmann::json;

inline constexpr const char* kAyaka = "u-ayaka";

class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.paths().app_data = data_.path();
    app_.manage_new<db::DbState>(quil::testing::open_store(data_.path()));
    app_.manage_new<auth::AuthState>();
    register_commands(app_.commands());
    sign_in_as(kAyaka);
  }

  void sign_in_as(const std::string& user) {
    ASSERT_TRUE(auth::replace_session(auth(), auth::AuthSession{.access_token = "tok-" + user,
                                                                .refresh_token = "r",
                                                                .user_id = user,
                                                                .email = user + "@example.com",
                                                                .expires_at = 1})
                    .has_value());
  }
  void sign_out() { ASSERT_TRUE(auth::replace_session(auth(), std::nullopt).has_value()); }

  auth::AuthState& auth() { return *app_.try_state<auth::AuthState>(); }
  db::DbState& db() { return *app_.try_state<db::DbState>(); }

  template <class F>
  auto on_store(F f) {
    auto held = db().lock();
    return f(**held);
  }
  void exec(const std::string& sql) {
    on_store([&](db::Connection& c) { quil::testing::exec(c, sql); });
  }
  std::string scalar(const std::string& sql) {
    return on_store([&](db::Connection& c) { return quil::testing::scalar(c, sql); });
  }
  // The whole store as text, to show a refused command changed nothing.
  std::string dump() {
    return on_store([](db::Connection& c) { return quil::testing::dump(c); });
  }

  shell::Reply call(std::string_view cmd, json args = json::object()) {
    return quil::testing::call_and_wait(app_, cmd, std::move(args));
  }
  // The error text of a call expected to fail.
  std::string refusal(std::string_view cmd, json args) {
    auto reply = call(cmd, std::move(args));
    if (reply) return "<succeeded: " + reply->dump() + ">";
    return reply.error().text();
  }

  // A workspace Ayaka owns, made through the page command.
  std::string ayakas_workspace(const std::string& name = "営業部") {
    sign_in_as(kAyaka);
    auto id = call("create_workspace", {{"name", name}});
    EXPECT_TRUE(id.has_value()) << id.error();
    return id->get<std::string>();
  }
  void add_member(const std::string& workspace_id, const std::string& user, const std::string& role,
                  const std::string& joined_at = "2026-01-05 09:00:00") {
    exec("INSERT INTO workspace_members (workspace_id, user_id, role, joined_at) VALUES ('" + workspace_id + "', '" +
         user + "', '" + role + "', '" + joined_at + "')");
  }

  quil::testing::TempDir data_;
  shell::App app_;
};

}  // namespace quil::workspace::fixture
