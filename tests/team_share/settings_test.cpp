// Workspace settings against the loopback team backend: reading them (also
// from an older backend without the enforcement column), changing the
// retention and the enforcement, and an enforcement turning the local
// automatic share on.
#include "team_share/settings.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/log_capture.hpp"
#include "team_fixture.hpp"

namespace quil::team_share {
namespace {

using fixture::json;
using fixture::kUser;
using namespace fixture::paths;

class WorkspaceSettingsTest : public fixture::TeamTest {
 protected:
  void SetUp() override {
    TeamTest::SetUp();
    fake_.add_member("ws-a", "u-admin", "admin");
  }
  std::optional<std::string> auto_share_pref() {
    auto values = on_store([](db::Connection& c) {
      return quil::testing::column(c, "SELECT value FROM preferences WHERE key = 'auto_team_share_enabled'");
    });
    if (values.empty()) return std::nullopt;
    return values.at(0);
  }
};

TEST_F(WorkspaceSettingsTest, AWorkspaceWithoutARowHasTheDefaultsAndItsIdIsEncodedInTheQuery) {
  const auto settings = call("team_get_settings", {{"workspaceId", "ws&a+1"}}).value();
  EXPECT_EQ(settings.dump(),
            R"({"workspace_id":"ws&a+1","retention_days":null,"deleted_hold_days":30,"enforce_auto_share":null})");
  EXPECT_EQ(requests_to(kSettingsPath).at(0).target,
            "/rest/v1/workspace_settings?workspace_id=eq.ws%26a%2B1&select=workspace_id,retention_days,"
            "deleted_hold_days,enforce_auto_share&limit=1");
}

TEST_F(WorkspaceSettingsTest, AnAdminChangesRetentionAndEnforcementEachNamingOnlyItsColumns) {
  sign_in_as("u-admin");
  ASSERT_EQ(call("team_update_settings", {{"workspaceId", "ws-a"}, {"retentionDays", 90}}).value(), nullptr);
  quil::testing::LogCapture log;
  ASSERT_EQ(call("team_update_enforce_auto_share", {{"workspaceId", "ws-a"}, {"enforce", false}}).value(), nullptr);
  EXPECT_TRUE(log.contains("Workspace enforce_auto_share updated: ws-a -> false")) << log.text();
  ASSERT_EQ(call("team_update_enforce_auto_share", {{"workspaceId", "ws-a"}, {"enforce", true}}).value(), nullptr);

  const auto sent = requests_to(kSettingsPath);
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/rest/v1/workspace_settings?on_conflict=workspace_id");
    EXPECT_EQ(r.header("Prefer"), "resolution=merge-duplicates,return=minimal");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  auto retention = nlohmann::ordered_json::parse(sent[0].body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : retention.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"workspace_id", "retention_days", "updated_at"}));
  EXPECT_EQ(retention["retention_days"], 90);
  EXPECT_EQ(json::parse(sent[1].body)["enforce_auto_share"], false);

  sign_in(fixture::kToken, kUser);
  EXPECT_EQ(call("team_get_settings", {{"workspaceId", "ws-a"}}).value().dump(),
            R"({"workspace_id":"ws-a","retention_days":90,"deleted_hold_days":30,"enforce_auto_share":true})");

  // No retention means none, a negative one goes out as given.
  sign_in_as("u-admin");
  ASSERT_TRUE(call("team_update_settings", {{"workspaceId", "ws-a"}}).has_value());
  EXPECT_TRUE(json::parse(requests_to(kSettingsPath).back().body)["retention_days"].is_null());
  ASSERT_TRUE(call("team_update_settings", {{"workspaceId", "ws-a"}, {"retentionDays", -5}}).has_value());
  EXPECT_EQ(json::parse(requests_to(kSettingsPath).back().body)["retention_days"], -5);
  EXPECT_EQ(fake_.rows("workspace_settings").at(0)["enforce_auto_share"], true) << "the other column stays";
}

TEST_F(WorkspaceSettingsTest, AMemberCannotChangeTheSettings) {
  EXPECT_EQ(call("team_update_settings", {{"workspaceId", "ws-a"}, {"retentionDays", 7}}).error().text(),
            R"(保持期間設定の更新に失敗しました (403 Forbidden: {"code":"42501","message":"new row violates row-level security policy"}))");
  EXPECT_TRUE(call("team_update_enforce_auto_share", {{"workspaceId", "ws-a"}, {"enforce", true}})
                  .error()
                  .text()
                  .starts_with("ワークスペース方針の更新に失敗しました (403 Forbidden: "));
  EXPECT_TRUE(fake_.rows("workspace_settings").empty());
}

TEST_F(WorkspaceSettingsTest, AnOlderBackendIsReadAgainWithoutTheEnforcementColumn) {
  fake_.drop_enforce_column();
  fake_.insert_row("workspace_settings", {{"workspace_id", "ws-a"}, {"retention_days", 180}, {"deleted_hold_days", 14}});
  quil::testing::LogCapture log;
  const auto settings = call("team_get_settings", {{"workspaceId", "ws-a"}}).value();
  EXPECT_EQ(settings.dump(),
            R"({"workspace_id":"ws-a","retention_days":180,"deleted_hold_days":14,"enforce_auto_share":null})");
  EXPECT_TRUE(log.contains("[team-admin] enforce_auto_share select failed for workspace ws-a, retrying without it "
                           "(migration may not be applied yet)"))
      << log.text();
  const auto sent = requests_to(kSettingsPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[1].target.find("&select=workspace_id,retention_days,deleted_hold_days&limit=1") != std::string::npos);

  // Both reads failing: the second one's error.
  fake_.fail_next(kSettingsPath, 2, 500, "down");
  EXPECT_EQ(call("team_get_settings", {{"workspaceId", "ws-a"}}).error().text(),
            "保持期間設定の取得に失敗しました (500 Internal Server Error: down)");
}

// The page says why a settings call failed by its kind: signed out, the
// backend's limit, its outage and an answer that does not read each keep
// theirs through the command.
TEST_F(WorkspaceSettingsTest, EachFailureReachesThePageWithItsKind) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* cmd;
    json args;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"the backend's rate limit", [this] { fake_.fail_next(kSettingsPath, 2, 429, "slow down"); }, "team_get_settings",
       {{"workspaceId", "ws-a"}}, ErrorKind::RateLimited},
      {"the backend down", [this] { fake_.fail_next(kSettingsPath, 1, 503, "down"); }, "team_update_settings",
       {{"workspaceId", "ws-a"}, {"retentionDays", 7}}, ErrorKind::ServiceDown},
      {"an answer that does not read",
       [this] { fake_.set_read_answer("workspace_settings", 200, R"([{"workspace_id":1}])"); },
       "team_sync_auto_share_enforcement", {{"workspaceId", "ws-a"}}, ErrorKind::ServiceFailed},
      {"signed out", [this] { sign_out(); }, "team_update_enforce_auto_share", {{"workspaceId", "ws-a"}, {"enforce", true}},
       ErrorKind::NotPermitted},
  };
  for (const Case& c : cases) {
    c.arrange();
    auto reply = call(c.cmd, c.args);
    ASSERT_FALSE(reply) << c.what;
    EXPECT_EQ(error_kind_name(reply.error().kind), error_kind_name(c.kind)) << c.what << ": " << reply.error();
  }
}

TEST_F(WorkspaceSettingsTest, RowsAreReadStrictlyAndTheLastOneWins) {
  fake_.set_read_answer("workspace_settings", 200,
                        R"([{"workspace_id":"ws-a","deleted_hold_days":1},{"workspace_id":"ws-a","deleted_hold_days":2,"x":1}])");
  EXPECT_EQ(call("team_get_settings", {{"workspaceId", "ws-a"}}).value()["deleted_hold_days"], 2);
  fake_.set_read_answer("workspace_settings", 200, R"([{"workspace_id":"ws-a","deleted_hold_days":null}])");
  EXPECT_TRUE(call("team_get_settings", {{"workspaceId", "ws-a"}}).error().text().starts_with("レスポンスのパースに失敗しました: "));
}

TEST_F(WorkspaceSettingsTest, EnforcementTurnsTheLocalAutomaticShareOnAndNeverOff) {
  fake_.insert_row("workspace_settings",
                   {{"workspace_id", "ws-a"}, {"deleted_hold_days", 30}, {"enforce_auto_share", false}});
  fake_.insert_row("workspace_settings", {{"workspace_id", "ws-b"}, {"deleted_hold_days", 30}, {"enforce_auto_share", true}});
  fake_.add_workspace("ws-b", "本部");
  fake_.add_member("ws-b", kUser, "member");

  // Never set counts as on; a workspace that does not enforce changes nothing.
  EXPECT_EQ(call("team_sync_auto_share_enforcement", {{"workspaceId", "ws-a"}}).value().dump(),
            R"({"enabled":true,"enforced":false})");
  EXPECT_EQ(auto_share_pref(), std::nullopt);
  exec("INSERT INTO preferences (key, value) VALUES ('auto_team_share_enabled', 'false')");
  EXPECT_EQ(call("team_sync_auto_share_enforcement", {{"workspaceId", "ws-a"}}).value().dump(),
            R"({"enabled":false,"enforced":false})");
  EXPECT_EQ(auto_share_pref(), "false");

  EXPECT_EQ(call("team_sync_auto_share_enforcement", {{"workspaceId", "ws-b"}}).value().dump(),
            R"({"enabled":true,"enforced":true})");
  EXPECT_EQ(auto_share_pref(), "true");
  EXPECT_EQ(call("team_sync_auto_share_enforcement", {{"workspaceId", "ws-b"}}).value().dump(),
            R"({"enabled":true,"enforced":true})");

  // A workspace that stops enforcing leaves the switch on.
  fake_.set_read_answer("workspace_settings", 200,
                        R"([{"workspace_id":"ws-b","deleted_hold_days":30,"enforce_auto_share":false}])");
  EXPECT_EQ(call("team_sync_auto_share_enforcement", {{"workspaceId", "ws-b"}}).value().dump(),
            R"({"enabled":true,"enforced":false})");
  EXPECT_EQ(auto_share_pref(), "true");
}

}  // namespace
}  // namespace quil::team_share
