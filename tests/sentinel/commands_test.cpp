// The Sentinel's page commands through the application's dispatcher, over a
// real store and a session slot: each acts for the signed-in user whatever
// user the page names, another user's watch is refused, and the limits of
// the bulk add and the signal reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "animeip/scheduler.hpp"
#include "animeip/store.hpp"
#include "auth/session.hpp"
#include "benchmark/types.hpp"
#include "llm/runtime.hpp"
#include "sentinel/commands.hpp"
#include "sentinel/sentinel_fixture.hpp"
#include "sentinel/titles.hpp"
#include "shell/core.hpp"
#include "util/time.hpp"
#include "support/app_call.hpp"
#include "support/refusal_kinds.hpp"
#include "support/sql.hpp"

namespace quil::sentinel {
namespace {

using nlohmann::json;

class SentinelCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.manage_new<llm::AppRuntime>(llm::AppRuntime{.db_path = store_.path, .llm_registry = nullptr});
    app_.manage_new<auth::AuthState>();
    register_commands(app_.commands());
  }
  void sign_in_as(const std::string& user) {
    ASSERT_TRUE(auth::replace_session(*app_.try_state<auth::AuthState>(),
                                      auth::AuthSession{.access_token = "t", .refresh_token = "r", .user_id = user, .expires_at = 1})
                    .has_value());
  }
  shell::Reply call(std::string_view cmd, json args) {
    return quil::testing::call_and_wait(app_, cmd, std::move(args));
  }
  json ok(std::string_view cmd, json args) {
    auto reply = call(cmd, std::move(args));
    EXPECT_TRUE(reply) << cmd << ": " << (reply ? "" : reply.error().text());
    return reply ? json::parse(reply->dump()) : json();
  }

  testing::SentinelStore store_;
  shell::App app_;
};

TEST_F(SentinelCommands, EachCommandActsForTheSignedInUserAndRefusesAnotherUsersWatch) {
  sign_in_as("alice");
  const json watch = ok("sentinel_add_watch", {{"userId", "bob"}, {"vertical", "anime-ip"}, {"topic", "Frieren"}});
  EXPECT_EQ(watch["user_id"], "alice");
  EXPECT_EQ(ok("sentinel_list_watches", {{"userId", "bob"}}).size(), 1u);

  sign_in_as("bob");
  EXPECT_TRUE(ok("sentinel_list_watches", {{"userId", "alice"}}).empty());
  for (auto [cmd, args] : {std::pair{"sentinel_toggle_watch", json{{"watchId", watch["id"]}, {"enabled", false}}},
                           std::pair{"sentinel_remove_watch", json{{"watchId", watch["id"]}}}}) {
    auto refused = call(cmd, args);
    ASSERT_FALSE(refused) << cmd;
    EXPECT_EQ(refused.error().kind, ErrorKind::NotPermitted);
    EXPECT_EQ(refused.error().text(), fmt::format("not permitted: watch {} belongs to another user", watch["id"].get<int64_t>()));
  }
  // A watch nobody holds: null, as before.
  EXPECT_TRUE(ok("sentinel_toggle_watch", {{"watchId", 424242}, {"enabled", true}}).is_null());

  sign_in_as("alice");
  auto alices = ok("sentinel_list_watches", {{"userId", "x"}});
  ASSERT_EQ(alices.size(), 1u);
  EXPECT_EQ(alices[0]["enabled"], true);
  EXPECT_TRUE(ok("sentinel_remove_watch", {{"watchId", watch["id"]}}).is_null());

  // Signed out, the Sentinel is the local user's.
  ASSERT_TRUE(auth::replace_session(*app_.try_state<auth::AuthState>(), std::nullopt));
  EXPECT_EQ(ok("sentinel_add_watch", {{"userId", "alice"}, {"vertical", "anime-ip"}, {"topic", "Bocchi"}})["user_id"], "local");

  auto unknown = call("sentinel_add_watch", {{"userId", "local"}, {"vertical", "Anime-IP"}, {"topic", "x"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "unknown vertical: Anime-IP");
  auto text_id = call("sentinel_toggle_watch", {{"watchId", "1"}, {"enabled", true}});
  ASSERT_FALSE(text_id);
  EXPECT_EQ(text_id.error().kind, ErrorKind::InvalidInput);
}

// The store's failures reach the page with the store's kind: one another
// copy of the program holds is a conflict, a store that cannot be read is
// the store's failure.
TEST_F(SentinelCommands, TheStoresFailuresCarryTheStoresKind) {
  ok("sentinel_add_watch", {{"userId", "local"}, {"vertical", "anime-ip"}, {"topic", "Frieren"}});
  auto other = db::Connection::open(store_.path);
  ASSERT_TRUE(other) << other.error().message();
  // Another connection holds the write lock: the call gives up once its
  // busy wait is over.
  quil::testing::exec(*other, "BEGIN EXCLUSIVE");
  const std::vector<quil::testing::RefusalCase> held = {
      {"a watch added while another copy holds the store", "sentinel_add_watch",
       {{"userId", "local"}, {"vertical", "anime-ip"}, {"topic", "Bocchi"}}, ErrorKind::Conflict},
  };
  quil::testing::expect_refusal_kinds(app_, held);
  quil::testing::exec(*other, "ROLLBACK");

  quil::testing::exec(*other, "DROP TABLE sentinel_signals");
  quil::testing::expect_refusal_kinds(
      app_, {{"signals read from a store without them", "sentinel_recent_signals", {{"userId", "local"}, {"limit", 5}},
              ErrorKind::Storage}});
}

// Watches made before sign-in are the same person's: after sign-in the page
// lists them beside the user's own, may switch them, and the triaged view
// counts the signals of both; another user's rows stay out.
TEST_F(SentinelCommands, AfterSignInTheLocalWatchesAndSignalsStayTheUsers) {
  const json before = ok("sentinel_add_watch", {{"userId", "local"}, {"vertical", "anime-ip"}, {"topic", "葬送のフリーレン"}});
  ASSERT_EQ(before["user_id"], "local");
  store_.add_signal("local", before["id"].get<int64_t>(), "葬送のフリーレン", "news-en", "Frieren Official Trailer", "2025-01-02T00:00:00+00:00");
  store_.add_signal("bob", 99, "葬送のフリーレン", "news-en", "Bob's own row", "2025-01-03T00:00:00+00:00");

  sign_in_as("alice");
  const json after = ok("sentinel_add_watch", {{"userId", "local"}, {"vertical", "anime-ip"}, {"topic", "チェンソーマン"}});
  ASSERT_EQ(after["user_id"], "alice");
  store_.add_signal("alice", after["id"].get<int64_t>(), "チェンソーマン", "reddit-post", "Chainsaw Man cosplay", "2025-01-04T00:00:00+00:00");

  const json listed = ok("sentinel_list_watches", {{"userId", "alice"}});
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  EXPECT_EQ(listed[0]["id"], after["id"]);
  EXPECT_EQ(listed[1]["id"], before["id"]);
  EXPECT_TRUE(ok("sentinel_toggle_watch", {{"watchId", before["id"]}, {"enabled", false}}).is_null());
  EXPECT_EQ(ok("sentinel_list_watches", {{"userId", "alice"}})[1]["enabled"], false);

  std::set<std::string> titles;
  const json triaged = ok("sentinel_classified_signals", {{"userId", "alice"}, {"lookbackHours", 24}});
  for (const char* list : {"critical", "normal", "archive"}) {
    for (const json& e : triaged[list]) titles.insert(e["title"].get<std::string>());
  }
  EXPECT_EQ(titles, (std::set<std::string>{"Frieren Official Trailer", "Chainsaw Man cosplay"})) << triaged.dump();
  EXPECT_EQ(ok("sentinel_recent_signals", {{"userId", "alice"}}).size(), 2u);

  // Signed out again: the local rows only.
  ASSERT_TRUE(auth::replace_session(*app_.try_state<auth::AuthState>(), std::nullopt));
  const json local = ok("sentinel_list_watches", {{"userId", "local"}});
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0]["id"], before["id"]);
  EXPECT_EQ(ok("sentinel_recent_signals", {{"userId", "local"}}).size(), 1u);
}

TEST_F(SentinelCommands, BulkAddsTakeTheFirstTwentyAndBenchmarkWatchesAreMadeOnce) {
  json topics = json::array();
  for (int i = 0; i < 25; ++i) topics.push_back(fmt::format("Title {}", i));
  EXPECT_EQ(ok("sentinel_bulk_add_watches", {{"userId", "local"}, {"vertical", "anime-ip"}, {"topics", topics}}).size(), 20u);
  EXPECT_TRUE(ok("sentinel_bulk_add_watches", {{"userId", "local"}, {"vertical", "games"}, {"topics", topics}}).empty());

  const json first = ok("sentinel_bootstrap_benchmark_watches", {{"userId", "local"}});
  ASSERT_EQ(first.size(), 6u);
  ASSERT_TRUE(ok("sentinel_toggle_watch", {{"watchId", first[0]["id"]}, {"enabled", false}}).is_null());
  const json second = ok("sentinel_bootstrap_benchmark_watches", {{"userId", "local"}});
  ASSERT_EQ(second.size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(second[i]["id"], first[i]["id"]);
  EXPECT_EQ(second[0]["enabled"], false);
  EXPECT_EQ(ok("sentinel_list_watches", {{"userId", "local"}}).size(), 26u);
}

// The six benchmark titles are one list: the one-click watches, the
// subreddit bootstrap, the title crawl and the historical crawl name the
// same titles (呪術廻戦 among them), and the title crawl recounts each
// under the id the historical crawl stores it by.
TEST_F(SentinelCommands, EveryReaderOfTheBenchmarkTitlesNamesTheSameSix) {
  std::vector<std::string> historical;
  for (const benchmark::BenchmarkIp& ip : benchmark::BENCHMARK_IPS) historical.emplace_back(ip.topic);
  ASSERT_NE(std::ranges::find(historical, "呪術廻戦"), historical.end());

  std::vector<std::string> one_click;
  for (const json& w : ok("sentinel_bootstrap_benchmark_watches", {{"userId", "local"}})) one_click.push_back(w["topic"]);
  EXPECT_EQ(one_click, historical);

  std::vector<std::string> bootstrap;
  for (size_t i = 2; i < kSubredditTitles.size(); ++i) bootstrap.emplace_back(kSubredditTitles[i].title_jp);
  EXPECT_EQ(bootstrap, historical);
  for (const SubredditTitle& t : kSubredditTitles) EXPECT_NE(t.subreddit, "DungeonMeshi");

  // The title crawl: a signal under each topic becomes buzz under the title's id.
  for (const benchmark::BenchmarkIp& ip : benchmark::BENCHMARK_IPS) {
    store_.add_signal("local", 1, ip.topic, "reddit-post", ip.ip_id, util::now_rfc3339());
  }
  ASSERT_TRUE(animeip::run_crawl_cycle(store_.path, "local", [](std::chrono::milliseconds) {}));
  for (const benchmark::BenchmarkIp& ip : benchmark::BENCHMARK_IPS) {
    auto buzz = animeip::fetch_buzz_range(store_.path, "local", ip.ip_id, "2000-01-01", "2999-12-31");
    ASSERT_TRUE(buzz) << buzz.error();
    EXPECT_EQ(buzz->size(), 1u) << ip.ip_id;
  }
}

TEST_F(SentinelCommands, TheReadsAreSizedByTheirLimitAndLookBack) {
  for (int i = 0; i < 500; ++i) {
    store_.add_signal("local", 1, "Frieren", "reddit-post", fmt::format("Post {}", i), fmt::format("2025-01-01T00:{:02}:{:02}+00:00", i / 60, i % 60));
  }
  EXPECT_EQ(ok("sentinel_recent_signals", {{"userId", "local"}}).size(), 50u);
  EXPECT_EQ(ok("sentinel_recent_signals", {{"userId", "local"}, {"limit", 0}}).size(), 0u);
  auto classified = [&](json hours) {
    json args = {{"userId", "local"}};
    if (!hours.is_null()) args["lookbackHours"] = hours;
    const json c = ok("sentinel_classified_signals", args);
    return c["critical"].size() + c["normal"].size() + c["archive"].size();
  };
  EXPECT_EQ(classified(nullptr), 480u);
  EXPECT_EQ(classified(2), 50u);
  EXPECT_EQ(classified(3), 60u);
  EXPECT_EQ(classified(24), 480u);
  EXPECT_FALSE(call("sentinel_classified_signals", {{"userId", "local"}, {"lookbackHours", -1}}));
}

}  // namespace
}  // namespace quil::sentinel
