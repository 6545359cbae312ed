// The cloud workspace commands over the loopback team backend: the team
// sharing's application (a real store, the secret store, Ayaka's session,
// workspace "ws-a") with the Sentinel's runtime and these commands.
#pragma once

#include <gtest/gtest.h>

#include "llm/runtime.hpp"
#include "sentinel_cloud/cache.hpp"
#include "util/utf8.hpp"
#include "sentinel_cloud/commands.hpp"
#include "support/log_capture.hpp"
#include "team_share/team_fixture.hpp"

namespace quil::sentinel_cloud::fixture {

using nlohmann::json;

class CloudTest : public team_share::fixture::TeamTest {
 protected:
  void SetUp() override {
    TeamTest::SetUp();
    db_path_ = (data_.path() / db::kDbFileName).string();
    {
      auto conn = db::Connection::open(db_path_);
      ASSERT_TRUE(conn);
      ASSERT_TRUE(ensure_cache_indexes(*conn));
    }
    app_.manage_new<llm::AppRuntime>(llm::AppRuntime{.db_path = db_path_, .llm_registry = nullptr});
    quil::sentinel_cloud::register_commands(app_.commands());
  }

  // The value of a call that must succeed.
  json ok(std::string_view cmd, json args = json::object()) {
    auto reply = call(cmd, std::move(args));
    EXPECT_TRUE(reply) << cmd << ": " << (reply ? "" : reply.error());
    return reply ? json::parse(reply->dump()) : json();
  }
  // The same as sent, keys in the answer's order.
  std::string ok_text(std::string_view cmd, json args = json::object()) {
    auto reply = call(cmd, std::move(args));
    EXPECT_TRUE(reply) << cmd << ": " << (reply ? "" : reply.error());
    return reply ? reply->dump() : "";
  }
  // The text of a call that must fail.
  std::string refusal(std::string_view cmd, json args = json::object()) {
    auto reply = call(cmd, std::move(args));
    if (reply) return "<succeeded: " + reply->dump() + ">";
    return reply.error().text();
  }

  std::string db_path_;
};

}  // namespace quil::sentinel_cloud::fixture
