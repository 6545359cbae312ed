// Two colleagues, each on a real program (`quil --headless` through its
// bridge), against one loopback backend (sign-in, the team tables and the
// crawler's shared signal table): Ayaka creates a workspace and invites
// Kenji; Kenji accepts; Ayaka adds a watch; Kenji sees it, pulls the
// workspace's signals of it into his own cache and reads them from there.
#include <gtest/gtest.h>

#include <algorithm>

#include "auth/session.hpp"
#include "faults/quil_home.hpp"
#include "support/fake_team_backend.hpp"
#include "support/identity_fake.hpp"

namespace quil::sentinel_cloud {
namespace {

using nlohmann::json;

TEST(SentinelCloudInTheProgram, AnInvitedColleagueSeesTheSharedWatchAndPullsItsSignals) {
  quil::testing::IdentityFake identity(auth::system_seconds, 3600);
  quil::testing::FakeTeamBackend team(&identity.server(), std::string(quil::testing::IdentityFake::kAnonKey));
  identity.add_user("ayaka@example.com", "pw-ayaka");
  identity.add_user("kenji@example.com", "pw-kenji");
  const std::string topic = "薬屋のひとりごと";
  for (int64_t id = 1; id <= 1005; ++id) {
    team.insert_row("sentinel_signals_global",
                    {{"id", id}, {"vertical", "anime-ip"}, {"topic", id % 2 == 0 ? topic : std::string("other")},
                     {"signal_kind", "reddit-post"}, {"title", "猫猫の推理 " + std::to_string(id)},
                     {"url", id % 5 == 0 ? json(nullptr) : json("https://example.com/" + std::to_string(id))},
                     {"captured_at", "2026-03-01T10:00:00+00:00"},
                     {"post_created_at", id == 1004 ? json("2026-03-02T00:00:00+00:00") : json(nullptr)},
                     {"updated_at", "2026-03-01T10:00:01+00:00"}});
  }

  faults::QuilHome home_a;
  faults::QuilHome home_b;
  auto env_of = [&](const faults::QuilHome& home) {
    return std::vector<std::string>{"HOME=" + home.home().string(),
                                    "XDG_DATA_HOME=" + (home.home() / "data").string(),
                                    "QUIL_SUPABASE_BASE_URL=" + identity.url(),
                                    "SUPABASE_ANON_KEY=" + std::string(quil::testing::IdentityFake::kAnonKey),
                                    "ANTHROPIC_API_KEY=test-key", "QUIL_ANTHROPIC_BASE_URL=http://127.0.0.1:9"};
  };
  faults::RunningQuil a = faults::start_quil(env_of(home_a));
  faults::RunningQuil b = faults::start_quil(env_of(home_b));
  ASSERT_TRUE(a.app && b.app);
  std::string kenji;
  for (auto [quil, email, password] : {std::tuple{&a, "ayaka@example.com", "pw-ayaka"},
                                       std::tuple{&b, "kenji@example.com", "pw-kenji"}}) {
    const json session = faults::call_ok(*quil, "sign_in", {{"email", email}, {"password", password}});
    ASSERT_TRUE(session.is_object()) << quil->app->output();
    faults::call_ok(*quil, "set_session", {{"session", session}});
    team.add_token(session["access_token"], session["user_id"], email);
    if (quil == &b) kenji = session["user_id"];
  }

  // Ayaka's workspace, and her invitation to Kenji.
  const std::string workspace = faults::call_ok(a, "cloud_create_workspace", {{"name", "マーケ調査"}});
  ASSERT_FALSE(workspace.empty());
  const std::string invite = faults::call_ok(
      a, "cloud_invite_member", {{"workspaceId", workspace}, {"email", "kenji@example.com"}, {"role", "member"}});
  const json invites = faults::call_ok(a, "cloud_list_invites", {{"workspaceId", workspace}});
  ASSERT_EQ(invites.size(), 1u);
  EXPECT_EQ(invites[0]["id"], invite);
  EXPECT_EQ(invites[0]["status"], "pending");

  // Kenji sees it addressed to him and accepts.
  const json mine = faults::call_ok(b, "cloud_list_my_invites", json::object());
  ASSERT_EQ(mine.size(), 1u) << mine.dump();
  EXPECT_EQ(mine[0]["workspace_id"], workspace);
  EXPECT_EQ(faults::call_ok(b, "cloud_accept_invites", json::object()), 1);
  EXPECT_EQ(team.role_of(workspace, kenji), "member");
  const json workspaces = faults::call_ok(b, "cloud_list_workspaces", json::object());
  ASSERT_EQ(workspaces.size(), 1u);
  EXPECT_EQ(workspaces[0]["role"], "member");
  EXPECT_EQ(faults::call_ok(a, "cloud_list_members", {{"workspaceId", workspace}}).size(), 2u);

  // Ayaka adds a watch; Kenji's list has it.
  EXPECT_EQ(faults::call_ok(a, "cloud_add_watch",
                            {{"workspaceId", workspace}, {"vertical", "anime-ip"}, {"topic", topic},
                             {"watchType", "topic"}, {"malId", 54492}}),
            nullptr);
  const json watches = faults::call_ok(b, "cloud_list_watches", {{"workspaceId", workspace}});
  ASSERT_EQ(watches.size(), 1u) << watches.dump();
  EXPECT_EQ(watches[0]["topic"], topic);
  EXPECT_EQ(watches[0]["mal_id"], 54492);

  // He pulls the watched topics' signals (502 rows, one page and a short one).
  json topics = json::array();
  for (const auto& w : watches) topics.push_back(w["topic"]);
  const json report = faults::call_ok(b, "sentinel_cloud_sync", {{"workspaceId", workspace}, {"topics", topics}});
  EXPECT_EQ(report, json({{"workspace_id", workspace}, {"topics", 1}, {"pulled", 502}}));
  // A second pull finds nothing new.
  EXPECT_EQ(faults::call_ok(b, "sentinel_cloud_sync", {{"workspaceId", workspace}, {"topics", topics}})["pulled"], 0);
  const json cached = faults::call_ok(b, "sentinel_cache_recent", {{"workspaceId", workspace}, {"limit", 1000}});
  ASSERT_EQ(cached.size(), 502u);
  EXPECT_EQ(cached[0]["title"], "猫猫の推理 1004") << "the newest post first";
  EXPECT_TRUE(std::all_of(cached.begin(), cached.end(), [&](const json& s) { return s["topic"] == topic; }));
  // Ayaka pulled nothing: her cache is her own.
  EXPECT_EQ(faults::call_ok(a, "sentinel_cache_recent", {{"workspaceId", workspace}}), json::array());
}

}  // namespace
}  // namespace quil::sentinel_cloud
