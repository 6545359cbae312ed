// The cloud workspace commands against the loopback team backend: what
// each request looks like on the wire, how a refusal, an undecodable answer
// and a missing session read, the shared watch list, the move of local
// watches, and the crawler's trigger.
#include <gtest/gtest.h>

#include <algorithm>

#include "auth/supabase.hpp"
#include "team_share/commands.hpp"
#include "sentinel/store.hpp"
#include "sentinel_cloud/cloud_fixture.hpp"
#include "support/broken_lock.hpp"
#include "support/identity_fake.hpp"

namespace quil::sentinel_cloud {
namespace {

using fixture::json;

constexpr const char* kWatchesPath = "/rest/v1/workspace_watches";

// 1,000 characters of Japanese text.
std::string japanese_body() {
  std::string out;
  for (int i = 0; i < 100; ++i) out += "権限がありません。管理者に";
  return out;
}

class CloudCommandsTest : public fixture::CloudTest {};

TEST_F(CloudCommandsTest, WithoutASessionEveryCommandAnswersNotAuthenticatedAndSendsNothing) {
  sign_out();
  const std::vector<std::pair<std::string, json>> calls = {
      {"cloud_create_workspace", {{"name", "営業部"}}},
      {"cloud_list_members", {{"workspaceId", "ws-a"}}},
      {"cloud_invite_member", {{"workspaceId", "ws-a"}, {"email", "b@example.com"}, {"role", "member"}}},
      {"cloud_list_invites", {{"workspaceId", "ws-a"}}},
      {"cloud_revoke_invite", {{"inviteId", "inv-1"}}},
      {"cloud_accept_invites", json::object()},
      {"cloud_list_my_invites", json::object()},
      {"cloud_list_watches", {{"workspaceId", "ws-a"}}},
      {"cloud_add_watch", {{"workspaceId", "ws-a"}, {"vertical", "anime-ip"}, {"topic", "t"}, {"watchType", "topic"}}},
      {"cloud_toggle_watch", {{"watchId", 1}, {"enabled", false}}},
      {"cloud_remove_watch", {{"watchId", 1}}},
      {"cloud_migrate_local_watches", json::object()},
      {"cloud_trigger_scrape", {{"topic", "t"}, {"watchType", "topic"}}},
      {"sentinel_cloud_sync", {{"workspaceId", "ws-a"}, {"topics", json::array()}}},
  };
  for (const auto& [cmd, args] : calls) EXPECT_EQ(refusal(cmd, args), "not authenticated — sign in first") << cmd;
  // A session slot broken by a failed holder: the same calls, its text.
  quil::testing::break_lock(auth().slot);
  for (const auto& [cmd, args] : calls) EXPECT_EQ(refusal(cmd, args), "poisoned lock: another task failed inside") << cmd;
  // The pull names what it could not do without the backend's key.
  env_.unset("SUPABASE_ANON_KEY");
  EXPECT_EQ(refusal("sentinel_cloud_sync", {{"workspaceId", "ws-a"}, {"topics", json::array()}}),
            "poisoned lock: another task failed inside");
  EXPECT_TRUE(fake_.server().requests().empty());
}

TEST_F(CloudCommandsTest, WithoutTheBackendsKeyTheCallsSayWhatIsMissing) {
  env_.unset("SUPABASE_ANON_KEY");
  EXPECT_EQ(refusal("cloud_list_watches", {{"workspaceId", "ws-a"}}), "SUPABASE_ANON_KEY not configured");
  EXPECT_EQ(refusal("sentinel_cloud_sync", {{"workspaceId", "ws-a"}, {"topics", {"t"}}}),
            "SUPABASE_ANON_KEY not configured — cannot authenticate cloud read");
  EXPECT_TRUE(fake_.server().requests().empty());
}

TEST_F(CloudCommandsTest, ARefusedCallNamesItsLabelTheStatusLineAndAtMost250CharactersOfTheBody) {
  const std::string body = japanese_body();
  struct Case {
    std::string cmd;
    json args;
    std::string path;
    int status;
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"cloud_list_members", {{"workspaceId", "ws-a"}}, "/rest/v1/rpc/list_workspace_members", 403, body,
       "list_members 403 Forbidden: " + util::utf8_truncate(body, 250)},
      {"cloud_list_invites", {{"workspaceId", "ws-a"}}, "/rest/v1/rpc/list_workspace_invites", 500, "",
       "list_invites 500 Internal Server Error: "},
      {"cloud_add_watch",
       {{"workspaceId", "ws-a"}, {"vertical", "anime-ip"}, {"topic", "t"}, {"watchType", "topic"}},
       kWatchesPath, 409, R"({"code":"23505"})", R"(add_watch 409 Conflict: {"code":"23505"})"},
      {"cloud_accept_invites", json::object(), "/rest/v1/rpc/accept_pending_invites", 599, "x",
       "accept_invites 599 <unknown status code>: x"},
  };
  for (const auto& c : cases) {
    fake_.fail_next(c.path, 1, c.status, c.body);
    EXPECT_EQ(refusal(c.cmd, c.args), c.expected) << c.cmd;
  }
  EXPECT_EQ(util::utf8_truncate(body, 250).size(), 750u);  // three bytes a character, none cut
}

TEST_F(CloudCommandsTest, AnAnswerThatIsNotTheResultsShapeIsADecodingFailure) {
  struct Case {
    std::string cmd;
    json args;
    std::string path;
    int status;
    std::string body;
    std::string starts;
  };
  const std::vector<Case> cases = {
      {"cloud_accept_invites", json::object(), "/rest/v1/rpc/accept_pending_invites", 204, "", "accept_invites parse: "},
      {"cloud_accept_invites", json::object(), "/rest/v1/rpc/accept_pending_invites", 200, "2.5",
       "accept_invites parse: "},
      {"cloud_accept_invites", json::object(), "/rest/v1/rpc/accept_pending_invites", 200, R"("2")",
       "accept_invites parse: "},
      {"cloud_list_invites", {{"workspaceId", "ws-a"}}, "/rest/v1/rpc/list_workspace_invites", 200,
       R"([{"id":"i","email":"e","role":"member","status":"pending","created_at":"c","expires_at":null}])",
       "list_invites parse: invalid type: field `expires_at`"},
      {"cloud_list_members", {{"workspaceId", "ws-a"}}, "/rest/v1/rpc/list_workspace_members", 200,
       R"([{"user_id":"u","role":"member","joined_at":"j"}])", "list_members parse: missing field `email`"},
      {"cloud_list_members", {{"workspaceId", "ws-a"}}, "/rest/v1/rpc/list_workspace_members", 200,
       R"([{"user_id":"u","email":"e","email":"f","role":"member","joined_at":"j"}])", "list_members parse: "},
      {"cloud_create_workspace", {{"name", "n"}}, "/rest/v1/rpc/create_workspace_with_owner", 200, R"({"id":"w"})",
       "create_workspace parse: "},
      {"cloud_list_watches", {{"workspaceId", "ws-a"}}, kWatchesPath, 200,
       R"([{"id":1,"workspace_id":"ws-a","vertical":"v","topic":"t","watch_type":"topic"}])",
       "list_watches parse: missing field `enabled`"},
      {"cloud_invite_member", {{"workspaceId", "ws-a"}, {"email", "e"}, {"role", "member"}},
       "/rest/v1/rpc/invite_to_workspace", 200, "[]", "invite_member parse: "},
  };
  for (const auto& c : cases) {
    fake_.fail_next(c.path, 1, c.status, c.body);
    const std::string text = refusal(c.cmd, c.args);
    EXPECT_TRUE(text.starts_with(c.starts)) << c.cmd << " " << c.body << ": " << text;
  }
  // A write that reads no answer takes any success, an empty 204 too.
  fake_.fail_next("/rest/v1/rpc/revoke_invite", 1, 204, "");
  EXPECT_EQ(ok("cloud_revoke_invite", {{"inviteId", "inv-x"}}), nullptr);
  fake_.fail_next("/rest/v1/rpc/revoke_invite", 1, 200, "not json");
  EXPECT_EQ(ok("cloud_revoke_invite", {{"inviteId", "inv-x"}}), nullptr);
}

TEST_F(CloudCommandsTest, RequestsGoOutAsTheBackendReadsThem) {
  // A stored address ending in two slashes still gives one before "rest".
  env_.set("QUIL_SUPABASE_BASE_URL", fake_.url() + "//");
  fake_.add_member("ws-a", team_share::fixture::kUser, "owner");
  ok("cloud_invite_member", {{"role", "guest"}, {"email", "  b@example.com "}, {"workspaceId", "ws-a"}});
  ok("cloud_list_my_invites");
  ok("cloud_add_watch", {{"workspaceId", "ws-a"}, {"vertical", "anime-ip"}, {"topic", "葬送のフリーレン"},
                         {"watchType", "topic"}});
  ok("cloud_add_watch", {{"workspaceId", "ws-a"}, {"vertical", "anime-ip"}, {"topic", "b"}, {"watchType", "topic"},
                         {"malId", 0}});
  ok("cloud_toggle_watch", {{"watchId", -1}, {"enabled", false}});
  ok("cloud_remove_watch", {{"watchId", -1}});
  ok("cloud_list_watches", {{"workspaceId", "a b&c#d"}});

  std::vector<std::string> seen;
  for (const auto& r : fake_.server().requests()) {
    std::string line = r.method + " " + r.target + " " + r.body;
    for (const char* name : {"Content-Type", "Prefer"}) {
      if (auto value = r.header(name)) line += std::string(" | ") + name + ": " + *value;
    }
    EXPECT_EQ(r.header("apikey"), std::string(quil::testing::FakeTeamBackend::kAnonKey));
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + team_share::fixture::kToken);
    seen.push_back(line);
  }
  const std::vector<std::string> expected = {
      R"(POST /rest/v1/rpc/invite_to_workspace {"p_email":"  b@example.com ","p_role":"guest","p_workspace_id":"ws-a"} | Content-Type: application/json)",
      "GET /rest/v1/workspace_invites?status=eq.pending&select=id%2Cworkspace_id%2Crole%2Ccreated_at%2Cexpires_at&order="
      "created_at.desc ",
      "POST /rest/v1/workspace_watches?on_conflict=workspace_id,vertical,topic "
      R"({"created_by":"u-ayaka","mal_id":null,"topic":"葬送のフリーレン","vertical":"anime-ip","watch_type":"topic","workspace_id":"ws-a"})"
      " | Content-Type: application/json | Prefer: resolution=merge-duplicates,return=minimal",
      "POST /rest/v1/workspace_watches?on_conflict=workspace_id,vertical,topic "
      R"({"created_by":"u-ayaka","mal_id":0,"topic":"b","vertical":"anime-ip","watch_type":"topic","workspace_id":"ws-a"})"
      " | Content-Type: application/json | Prefer: resolution=merge-duplicates,return=minimal",
      R"(PATCH /rest/v1/workspace_watches?id=eq.-1 {"enabled":false} | Content-Type: application/json | Prefer: return=minimal)",
      "DELETE /rest/v1/workspace_watches?id=eq.-1 ",
      "GET /rest/v1/workspace_watches?workspace_id=eq.a%20b%26c%23d&select=id%2Cworkspace_id%2Cvertical%2Ctopic%2C"
      "watch_type%2Cenabled%2Cmal_id&order=topic.asc ",
  };
  EXPECT_EQ(seen, expected);
}

TEST_F(CloudCommandsTest, TheSharedWatchListMergesARepeatedTopicAndIsSwitchedAndPrunedByRowId) {
  EXPECT_EQ(ok("cloud_list_watches", {{"workspaceId", "ws-a"}}), json::array());
  const json add = {{"workspaceId", "ws-a"}, {"vertical", "anime-ip"}, {"topic", "薬屋のひとりごと"},
                    {"watchType", "topic"}, {"malId", 54492}};
  EXPECT_EQ(ok("cloud_add_watch", add), nullptr);
  json again = add;
  again["watchType"] = "subreddit";
  again.erase("malId");
  ok("cloud_add_watch", again);
  ok("cloud_add_watch", {{"workspaceId", "ws-a"}, {"vertical", "anime-ip"}, {"topic", "ダンダダン"}, {"watchType", "topic"}});

  const std::string text = ok_text("cloud_list_watches", {{"workspaceId", "ws-a"}});
  json list = json::parse(text);
  ASSERT_EQ(list.size(), 2u) << text;
  // Ascending topic as the backend sorts text; the merged row keeps one id
  // and takes the second add's type and its missing mal_id.
  EXPECT_EQ(list[0]["topic"], "ダンダダン");
  const json merged = list[1];
  EXPECT_NE(text.find(R"({"id":)" + merged["id"].dump() +
                      R"(,"workspace_id":"ws-a","vertical":"anime-ip","topic":"薬屋のひとりごと","watch_type":"subreddit","enabled":true,"mal_id":null})"),
            std::string::npos)
      << text;
  ok("cloud_toggle_watch", {{"watchId", merged["id"]}, {"enabled", false}});
  ok("cloud_remove_watch", {{"watchId", list[0]["id"]}});
  list = ok("cloud_list_watches", {{"workspaceId", "ws-a"}});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["enabled"], false);
  // A member of another workspace sees none of it.
  sign_in_as("u-kenji");
  EXPECT_EQ(ok("cloud_list_watches", {{"workspaceId", "ws-a"}}), json::array());
}

TEST_F(CloudCommandsTest, MovingLocalWatchesSkipsARefusedOneAndFindsTheDefaultWorkspaceByItsExactName) {
  quil::testing::LogCapture log;
  // Looks like the default, but is not it.
  fake_.add_workspace("ws-lookalike", "quil_default");
  fake_.add_member("ws-lookalike", team_share::fixture::kUser, "owner");
  for (const char* topic : {"A作品", "B作品", "C作品"}) {
    ASSERT_TRUE(sentinel::add_watch(db_path_, team_share::fixture::kUser, "anime-ip", topic, "topic"));
  }
  auto listed = sentinel::list_watches(db_path_, team_share::fixture::kUser);
  ASSERT_TRUE(listed);
  ASSERT_TRUE(sentinel::toggle_watch(db_path_, team_share::fixture::kUser, (*listed)[2].id, false));
  // The second upsert is refused.
  int upserts = 0;
  std::vector<std::string> bodies;
  std::mutex mutex;
  fake_.server().on("POST", kWatchesPath, [&](const quil::testing::FakeRequest& r) {
    std::lock_guard guard(mutex);
    bodies.push_back(r.body);
    return ++upserts == 2 ? quil::testing::FakeResponse{.status = 403, .body = R"({"code":"42501"})"}
                          : quil::testing::FakeResponse{.status = 201, .body = ""};
  });

  const std::string answer = ok_text("cloud_migrate_local_watches");
  const json report = json::parse(answer.empty() ? "{}" : answer);
  const std::string created = report.value("workspace_id", "");
  EXPECT_EQ(answer, R"({"workspace_id":")" + created + R"(","migrated":2,"total":3})");
  EXPECT_NE(created, "ws-lookalike");
  EXPECT_EQ(fake_.workspaces().at(created), "Quil_default");
  ASSERT_EQ(bodies.size(), 3u);
  std::vector<std::string> topics;
  for (const std::string& body : bodies) {
    const json sent = json::parse(body);
    topics.push_back(sent["topic"]);
    // No mal_id and no enabled, the disabled watch's upsert too.
    EXPECT_EQ(body, R"({"created_by":"u-ayaka","topic":")" + topics.back() +
                        R"(","vertical":"anime-ip","watch_type":"topic","workspace_id":")" + created + R"("})");
  }
  std::sort(topics.begin(), topics.end());
  EXPECT_EQ(topics, (std::vector<std::string>{"A作品", "B作品", "C作品"}));
  EXPECT_TRUE(log.has("warning migrate watch '" + json::parse(bodies[1])["topic"].get<std::string>() +
                      R"(' failed: 403 Forbidden: {"code":"42501"})"))
      << log.text();

  // A second run finds the workspace it made and sends the same upserts.
  const json second = ok("cloud_migrate_local_watches");
  EXPECT_EQ(second["workspace_id"], created);
  EXPECT_EQ(second["total"], 3);
  EXPECT_EQ(fake_.count("/rest/v1/rpc/create_workspace_with_owner"), 1u);
  // A named target is used as given.
  EXPECT_EQ(ok("cloud_migrate_local_watches", {{"workspaceId", "ws-a"}})["workspace_id"], "ws-a");
}

TEST_F(CloudCommandsTest, AnUpsertThatCannotBeSentEndsTheMoveWithoutAReport) {
  for (const char* topic : {"A", "B"}) {
    ASSERT_TRUE(sentinel::add_watch(db_path_, team_share::fixture::kUser, "anime-ip", topic, "topic"));
  }
  env_.set("QUIL_SUPABASE_BASE_URL", "http://127.0.0.1:1");
  const std::string text = refusal("cloud_migrate_local_watches", {{"workspaceId", "ws-a"}});
  EXPECT_TRUE(text.starts_with("migrate watch req: ")) << text;
  EXPECT_TRUE(requests_to(kWatchesPath).empty());
}

class CrawlerTriggerTest : public fixture::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    crawler_.on("POST", "/scrape-now", [this](const quil::testing::FakeRequest&) { return answer_; });
  }
  quil::testing::FakeHttpServer crawler_;
  quil::testing::FakeResponse answer_{.status = 202, .body = R"({"job":"j-1","queued":true})"};
};

TEST_F(CrawlerTriggerTest, TheTopicGoesToTheCrawlerWithTheTokenAndItsAnswerComesBackAsItIs) {
  env_.set("QUIL_CRAWLER_URL", crawler_.url() + "//");
  EXPECT_EQ(ok("cloud_trigger_scrape", {{"topic", "ダンダダン"}, {"watchType", "topic"}}),
            json({{"job", "j-1"}, {"queued", true}}));
  ok("cloud_trigger_scrape", {{"topic", "t"}, {"watchType", "subreddit"}, {"malId", -5}, {"maxPosts", 4294967295u}});
  const auto requests = crawler_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/scrape-now");
  EXPECT_EQ(requests[0].body, R"({"topic":"ダンダダン","watch_type":"topic"})");
  EXPECT_EQ(requests[1].body, R"({"mal_id":-5,"max_posts":4294967295,"topic":"t","watch_type":"subreddit"})");
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + team_share::fixture::kToken);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(requests[0].header("apikey"));

  answer_ = {.status = 204, .body = "", .content_type = ""};
  EXPECT_TRUE(refusal("cloud_trigger_scrape", {{"topic", "t"}, {"watchType", "topic"}}).starts_with("trigger_scrape parse: "));
  answer_ = {.status = 403, .body = japanese_body()};
  EXPECT_EQ(refusal("cloud_trigger_scrape", {{"topic", "t"}, {"watchType", "topic"}}),
            "trigger_scrape 403 Forbidden: " + util::utf8_truncate(japanese_body(), 250));
  EXPECT_TRUE(refusal("cloud_trigger_scrape", {{"topic", "t"}, {"watchType", "topic"}, {"maxPosts", -1}})
                  .find("maxPosts") != std::string::npos);
}

TEST_F(CrawlerTriggerTest, TheTokenGoesOnlyToAnHttpsOrLoopbackCrawlerThatIsConfigured) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "cloud crawler not configured (QUIL_CRAWLER_URL)"},
      {"", "QUIL_CRAWLER_URL is not a valid URL"},
      {"not a url", "QUIL_CRAWLER_URL is not a valid URL"},
      {"http://crawler.example.com", "QUIL_CRAWLER_URL must be an https URL, or an http URL on a loopback address"},
      {"ftp://127.0.0.1/", "QUIL_CRAWLER_URL must be an https URL, or an http URL on a loopback address"},
  };
  for (const auto& [value, expected] : cases) {
    if (value) {
      env_.set("QUIL_CRAWLER_URL", *value);
    } else {
      env_.unset("QUIL_CRAWLER_URL");
    }
    EXPECT_EQ(refusal("cloud_trigger_scrape", {{"topic", "t"}, {"watchType", "topic"}}), expected) << value.value_or("<unset>");
  }
  EXPECT_TRUE(crawler_.requests().empty());
}

TEST(CloudSessionRefresh, ACloudCallRenewsATokenAboutToLapseBeforeItGoesOut) {
  quil::testing::IdentityFake identity(auth::system_seconds, 30);  // tokens within the refresh margin
  quil::testing::FakeTeamBackend team(&identity.server(), std::string(quil::testing::IdentityFake::kAnonKey));
  const std::string user = identity.add_user("ayaka@example.com", "pw");
  team.add_workspace("ws-a", "営業部");
  team.add_member("ws-a", user, "owner");
  quil::testing::TempDir home;
  quil::testing::TempDir data;
  quil::testing::ScopedEnv env;
  env.set("HOME", home.path().string());
  env.set("QUIL_SUPABASE_BASE_URL", identity.url());
  env.set("SUPABASE_ANON_KEY", std::string(quil::testing::IdentityFake::kAnonKey));
  shell::App app;
  app.paths().app_data = data.path();
  app.manage_new<db::DbState>(quil::testing::open_store(data.path()));
  app.manage_new<security::KeyManagerState>(std::make_shared<pal::FakeSecretStore>(),
                                            std::make_shared<security::SecretCache>());
  auto& client = app.manage_new<auth::AuthClientState>(identity.url(), std::string(quil::testing::IdentityFake::kAnonKey));
  auto& slot = app.manage_new<auth::AuthState>();
  auto signed_in = (*client.lock())->sign_in_email("ayaka@example.com", "pw");
  ASSERT_TRUE(signed_in) << signed_in.error();
  const std::string stale = signed_in->access_token;
  ASSERT_TRUE(auth::replace_session(slot, *signed_in));
  register_commands(app.commands());

  team_share::register_commands(app.commands());
  // Each call renews the token the one before left within the margin.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"cloud_list_members", "/rest/v1/rpc/list_workspace_members"},
      {"cloud_list_workspaces", "/rest/v1/rpc/list_my_workspaces"},
  };
  std::string previous = stale;
  for (size_t i = 0; i < calls.size(); ++i) {
    const auto& [cmd, path] = calls[i];
    ASSERT_TRUE(app.dispatch(cmd, {{"workspaceId", "ws-a"}}, [](shell::Reply) {}));
    app.wait_idle();
    EXPECT_EQ(identity.count("/auth/v1/token", "refresh_token"), i + 1) << cmd;
    std::vector<std::string> bearers;
    for (const auto& r : identity.server().requests()) {
      if (r.path == path) bearers.push_back(r.header("Authorization").value_or(""));
    }
    ASSERT_EQ(bearers.size(), 1u) << cmd;
    const std::string fresh = (*slot.slot.lock())->session->access_token;
    EXPECT_NE(fresh, previous) << cmd;
    EXPECT_EQ(bearers[0], "Bearer " + fresh) << cmd;
    previous = fresh;
  }
}

}  // namespace
}  // namespace quil::sentinel_cloud
