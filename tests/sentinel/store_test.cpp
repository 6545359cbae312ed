// The Sentinel's watch and signal store on a real store file: one watch per
// (user, vertical, topic), a user's own watches only, the newest signals by
// topic, and the small readers the crawls share.
#include <gtest/gtest.h>

#include "sentinel/store.hpp"
#include "sentinel/sentinel_fixture.hpp"
#include "support/scoped_env.hpp"

namespace quil::sentinel {
namespace {

using testing::SentinelStore;

TEST(SentinelStore, AddingAWatchTwiceGivesTheStoredWatchUnchanged) {
  SentinelStore store;
  auto first = add_watch(store.path, "u1", "anime-ip", "Frieren", "subreddit");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->enabled);
  EXPECT_TRUE(first->created_at.ends_with("+00:00"));
  ASSERT_TRUE(toggle_watch(store.path, "u1", first->id, false));
  auto again = add_watch(store.path, "u1", "anime-ip", "Frieren", "topic");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, first->id);
  EXPECT_FALSE(again->enabled);
  EXPECT_EQ(again->watch_type, "subreddit");
  EXPECT_EQ(again->created_at, first->created_at);

  auto other_user = add_watch(store.path, "u2", "anime-ip", "Frieren", "topic");
  ASSERT_TRUE(other_user);
  EXPECT_NE(other_user->id, first->id);
  auto odd_type = add_watch(store.path, "u1", "anime-ip", "Dandadan", "weird");
  ASSERT_TRUE(odd_type);
  EXPECT_EQ(odd_type->watch_type, "weird");
}

TEST(SentinelStore, AnUnknownVerticalIsRefusedBeforeTheStoreIsTouched) {
  SentinelStore store;
  for (const char* name : {"Anime-IP", "anime", ""}) {
    auto added = add_watch(store.path, "u1", name, "Frieren", "topic");
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message(), std::string("unknown vertical: ") + name);
  }
  auto listed = list_watches(store.path, "u1");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

TEST(SentinelStore, ToggleAndRemoveRefuseAnotherUsersWatch) {
  SentinelStore store;
  auto mine = add_watch(store.path, "alice", "anime-ip", "Frieren", "topic");
  auto theirs = add_watch(store.path, "bob", "anime-ip", "Frieren", "topic");
  ASSERT_TRUE(mine && theirs);

  auto toggled = toggle_watch(store.path, "alice", theirs->id, false);
  ASSERT_FALSE(toggled);
  EXPECT_EQ(toggled.error().kind, SentinelError::Kind::NotPermitted);
  EXPECT_EQ(toggled.error().message(), fmt::format("not permitted: watch {} belongs to another user", theirs->id));
  auto removed = remove_watch(store.path, "alice", theirs->id);
  ASSERT_FALSE(removed);
  EXPECT_EQ(error_kind(removed.error()), ErrorKind::NotPermitted);
  auto bobs = list_watches(store.path, "bob");
  ASSERT_TRUE(bobs);
  ASSERT_EQ(bobs->size(), 1u);
  EXPECT_TRUE(bobs->at(0).enabled);

  // Their own watch, and an id nobody holds, go through.
  EXPECT_TRUE(toggle_watch(store.path, "alice", mine->id, false));
  EXPECT_TRUE(toggle_watch(store.path, "alice", 999'999, true));
  EXPECT_TRUE(remove_watch(store.path, "alice", 999'999));
  store.add_signal("alice", mine->id, "Frieren", "anilist", "Frieren", "2025-01-01T00:00:00+00:00");
  ASSERT_TRUE(remove_watch(store.path, "alice", mine->id));
  auto alices = list_watches(store.path, "alice");
  ASSERT_TRUE(alices);
  EXPECT_TRUE(alices->empty());
  auto kept = recent_signals_filtered(store.path, "alice", 10, {});
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);  // a removed watch's signals stay
  EXPECT_EQ(kept->at(0).watch_id, mine->id);
}

TEST(SentinelStore, RecentSignalsAreTheNewestOfTheUserAndTheTopicsAsked) {
  SentinelStore store;
  store.add_signal("u1", 1, "Frieren", "anilist", "a", "2025-01-01T00:00:00+00:00");
  store.add_signal("u1", 1, "Frieren", "anilist", "b", "2025-01-03T00:00:00+00:00");
  store.add_signal("u1", 2, "frieren", "anilist", "c", "2025-01-04T00:00:00+00:00");
  store.add_signal("u1", 3, "Bocchi", "anilist", "d", "2025-01-02T00:00:00+00:00");
  store.add_signal("u2", 1, "Frieren", "anilist", "e", "2025-01-05T00:00:00+00:00");

  auto titles = [&](uint32_t limit, std::vector<std::string> topics) {
    auto rows = recent_signals_filtered(store.path, "u1", limit, topics);
    EXPECT_TRUE(rows) << rows.error().message();
    std::string out;
    for (const Signal& s : rows.value_or(std::vector<Signal>{})) out += s.title;
    return out;
  };
  EXPECT_EQ(titles(50, {}), "cbda");
  EXPECT_EQ(titles(2, {}), "cb");
  EXPECT_EQ(titles(0, {}), "");
  EXPECT_EQ(titles(50, {"Frieren", "Bocchi"}), "bda");
  EXPECT_EQ(titles(50, {"Frieren", "Frieren"}), "ba");
}

TEST(SentinelStore, AFileWithoutTheTablesFailsAtThePrepareStep) {
  quil::testing::TempDir dir;
  const std::string path = (dir.path() / "empty.db").string();
  auto listed = list_watches(path, "u1");
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().message().starts_with("storage: prepare: no such table")) << listed.error().message();
  auto opened = list_watches((dir.path() / "missing" / "quil.db").string(), "u1");
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().message().starts_with("storage: open: ")) << opened.error().message();
}

TEST(SentinelStore, TitlesAndBodiesOfSourceItems) {
  struct Case {
    const char* value;
    const char* title;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      // A blank title is none: the fallback names the item.
      {R"({"title":"","description":""})", "FALLBACK", ""},
      {R"({"title":" \n ","description":"d"})", "FALLBACK", "d"},
      {R"({"title":{"english":5,"romaji":"Sousou no Frieren"}})", "Sousou no Frieren", std::nullopt},
      {R"({"title":{"english":"","romaji":"x"},"summary":"s"})", "x", "s"},
      {R"({"title":{"native":"葬送のフリーレン"},"description":7,"summary":"s"})", "葬送のフリーレン", "s"},
      {R"({"title":12})", "FALLBACK", std::nullopt},
      {R"({"name":"x"})", "FALLBACK", std::nullopt},
      {R"([1,2])", "FALLBACK", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto value = nlohmann::json::parse(c.value);
    EXPECT_EQ(extract_title(value, "FALLBACK"), c.title) << c.value;
    EXPECT_EQ(extract_body(value), c.body) << c.value;
  }
  EXPECT_TRUE(resolve_vertical("anime-ip"));
  EXPECT_FALSE(resolve_vertical("anime"));
  EXPECT_TRUE(is_known_vertical("anime-ip"));
  EXPECT_FALSE(is_known_vertical("Anime-IP"));
}

TEST(SentinelStore, TheLocalCrawlSwitch) {
  const std::pair<const char*, bool> cases[] = {{"  TRUE \t", true}, {"yes", true}, {"on", true}, {"1", true},
                                                {"y", false},        {"0", false},  {"enabled", false}, {"", false}};
  for (const auto& [value, on] : cases) {
    quil::testing::ScopedEnv env;
    env.set("QUIL_SENTINEL_LOCAL_CRAWL", value);
    EXPECT_EQ(local_crawl_enabled(), on) << "'" << value << "'";
  }
  quil::testing::ScopedEnv env;
  env.unset("QUIL_SENTINEL_LOCAL_CRAWL");
  EXPECT_FALSE(local_crawl_enabled());
}

}  // namespace
}  // namespace quil::sentinel
