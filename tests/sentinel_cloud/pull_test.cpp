// The pull of cloud signals into the local cache, against the loopback
// team backend's shared signal table: paging by id watermark, a bad row
// passed over, refusals that end one topic only, a pull killed between its
// cache write and its watermark, and the cache's duplicate rule and read.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "sentinel_cloud/cloud_fixture.hpp"
#include "sentinel_cloud/pull.hpp"
#include "support/killed_child.hpp"
#include "support/sql.hpp"

namespace quil::sentinel_cloud {
namespace {

using fixture::json;
using quil::testing::scalar;

constexpr const char* kGlobalPath = "/rest/v1/sentinel_signals_global";

// A backend row of topic with this id; every third has no url.
json global_row(int64_t id, const std::string& topic) {
  json row = {{"id", id},
              {"vertical", "anime-ip"},
              {"topic", topic},
              {"signal_kind", "reddit-post"},
              {"title", topic + " の話題 " + std::to_string(id)},
              {"body", "本文"},
              {"url", id % 3 == 0 ? json(nullptr) : json("https://example.com/p/" + std::to_string(id))},
              {"language", "ja"},
              {"origin_user_id", nullptr},
              {"captured_at", "2026-03-01T10:00:00+00:00"},
              {"post_created_at", nullptr},
              {"updated_at", "2026-03-01T10:00:01+00:00"},
              {"crawler_run", "extra column"}};
  return row;
}

class CloudPullTest : public fixture::CloudTest {
 protected:
  void add_rows(const std::string& topic, int64_t first, int64_t last) {
    for (int64_t id = first; id <= last; ++id) fake_.insert_row("sentinel_signals_global", global_row(id, topic));
  }
  json sync(const std::string& workspace, const std::vector<std::string>& topics) {
    return json::parse(sync_text(workspace, topics));
  }
  std::string sync_text(const std::string& workspace, const std::vector<std::string>& topics) {
    return ok_text("sentinel_cloud_sync", {{"workspaceId", workspace}, {"topics", topics}});
  }
  std::string sql(const std::string& query) {
    auto conn = db::Connection::open(db_path_);
    return scalar(*conn, query);
  }
  // The id filters of the page requests, in order.
  std::vector<std::string> page_requests() {
    std::vector<std::string> out;
    for (const auto& r : requests_to(kGlobalPath)) {
      out.push_back(r.param("topic").value_or("") + " " + r.param("id").value_or("") + " " +
                    r.param("order").value_or("") + " " + r.param("limit").value_or(""));
    }
    return out;
  }
};

TEST_F(CloudPullTest, ABacklogComesInPagesOf1000AndTheWatermarkFollowsEachPage) {
  add_rows("葬送のフリーレン", 1, 2500);
  add_rows("other", 2501, 2600);  // another topic's rows stay on the backend
  EXPECT_EQ(sync_text("ws-a", {"葬送のフリーレン"}), R"({"workspace_id":"ws-a","topics":1,"pulled":2500})");
  EXPECT_EQ(page_requests(), (std::vector<std::string>{"eq.葬送のフリーレン gt.0 id.asc 1000",
                                                       "eq.葬送のフリーレン gt.1000 id.asc 1000",
                                                       "eq.葬送のフリーレン gt.2000 id.asc 1000"}));
  EXPECT_EQ(sql("SELECT COUNT(*) || ' ' || COUNT(DISTINCT cloud_id) FROM sentinel_signals_local_cache"), "2500 2500");
  EXPECT_EQ(sql("SELECT last_cloud_id FROM sentinel_sync_watermark WHERE workspace_id = 'ws-a'"), "2500");

  // Nothing new: one request, nothing written.
  const std::string stamped = sql("SELECT updated_at FROM sentinel_sync_watermark");
  EXPECT_EQ(sync("ws-a", {"葬送のフリーレン"})["pulled"], 0);
  EXPECT_EQ(page_requests().back(), "eq.葬送のフリーレン gt.2500 id.asc 1000");
  EXPECT_EQ(sql("SELECT updated_at FROM sentinel_sync_watermark"), stamped);

  // A page of exactly 1,000 asks once more and gets an empty one.
  add_rows("葬送のフリーレン", 2601, 3600);
  EXPECT_EQ(sync("ws-a", {"葬送のフリーレン"})["pulled"], 1000);
  EXPECT_EQ(page_requests().size(), 6u);
  // Another workspace starts from nothing and keeps its own copy.
  EXPECT_EQ(sync("ws-b", {"葬送のフリーレン"})["pulled"], 3500);
  // A topic without rows creates no watermark.
  EXPECT_EQ(sync("ws-a", {"まだ誰も話していない"})["pulled"], 0);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM sentinel_sync_watermark"), "2");
}

TEST_F(CloudPullTest, APageThatCannotBeStoredWholeLeavesNothingOfItAndTheWatermarkBeforeIt) {
  add_rows("T", 1, 1500);
  {
    // The second page's row 1400 cannot be written (a full disk, say).
    auto conn = db::Connection::open(db_path_);
    ASSERT_TRUE(conn->execute("CREATE TRIGGER refuse_one BEFORE INSERT ON sentinel_signals_local_cache "
                              "WHEN NEW.cloud_id = 1400 BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  }
  (void)call("sentinel_cloud_sync", {{"workspaceId", "ws-a"}, {"topics", {"T"}}});
  // The first page and its watermark are kept; nothing of the second.
  EXPECT_EQ(sql("SELECT COUNT(*) || ' ' || MAX(cloud_id) FROM sentinel_signals_local_cache"), "1000 1000");
  EXPECT_EQ(sql("SELECT last_cloud_id FROM sentinel_sync_watermark WHERE workspace_id = 'ws-a'"), "1000");
  {
    auto conn = db::Connection::open(db_path_);
    ASSERT_TRUE(conn->execute("DROP TRIGGER refuse_one"));
  }
  // The next pull takes the second page whole, once.
  sync("ws-a", {"T"});
  EXPECT_EQ(sql("SELECT COUNT(*) || ' ' || COUNT(DISTINCT cloud_id) FROM sentinel_signals_local_cache"), "1500 1500");
}

TEST_F(CloudPullTest, ARowThatDoesNotReadIsSkippedAndLoggedAndTheWatermarkMovesPastIt) {
  quil::testing::LogCapture log;
  add_rows("T", 1, 2);
  json poison = global_row(3, "T");
  poison.erase("title");
  fake_.insert_row("sentinel_signals_global", poison);
  add_rows("T", 4, 5);
  json wrong = global_row(6, "T");
  wrong["captured_at"] = 17;
  fake_.insert_row("sentinel_signals_global", wrong);

  EXPECT_EQ(sync("ws-a", {"T"})["pulled"], 4);
  EXPECT_TRUE(log.has("warning cloud_sync: topic 'T' skipped row 3: missing field `title`")) << log.text();
  EXPECT_TRUE(log.contains("cloud_sync: topic 'T' skipped row 6: invalid type: field `captured_at`")) << log.text();
  EXPECT_EQ(sql("SELECT last_cloud_id FROM sentinel_sync_watermark"), "6");
  // The next pull starts after it instead of failing on it again.
  add_rows("T", 7, 7);
  EXPECT_EQ(sync("ws-a", {"T"})["pulled"], 1);
  EXPECT_EQ(page_requests().back(), "eq.T gt.6 id.asc 1000");

  // A row that names a key twice is just as bad, and only that row is.
  json later = global_row(9, "T");
  std::string twice = global_row(8, "T").dump();
  twice.insert(twice.size() - 1, R"(,"title":"again")");
  fake_.fail_next(kGlobalPath, 1, 200, "[" + twice + "," + later.dump() + "]");
  EXPECT_EQ(sync("ws-a", {"T"})["pulled"], 1);
  EXPECT_TRUE(log.has("warning cloud_sync: topic 'T' skipped row 8: duplicate key \"title\"")) << log.text();
  EXPECT_EQ(sql("SELECT last_cloud_id FROM sentinel_sync_watermark"), "9");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM sentinel_signals_local_cache WHERE cloud_id = 8"), "0");
  // A body that is an object naming a key twice is no page at all.
  fake_.fail_next(kGlobalPath, 1, 200, R"({"id":1,"id":2})");
  EXPECT_EQ(sync("ws-a", {"T"})["pulled"], 0);
  EXPECT_TRUE(log.contains("cloud_sync: topic 'T' failed: cloud pull parse: duplicate key")) << log.text();
}

TEST_F(CloudPullTest, ARefusalOrAnUndecodableAnswerEndsOnlyItsTopic) {
  quil::testing::LogCapture log;
  add_rows("C", 1, 3);
  std::string japanese;
  for (int i = 0; i < 100; ++i) japanese += "アクセスが拒否されました";  // 1,200 characters
  fake_.fail_next(kGlobalPath, 1, 403, japanese);
  EXPECT_EQ(sync_text("ws-a", {"A", "C"}), R"({"workspace_id":"ws-a","topics":2,"pulled":3})");
  EXPECT_TRUE(log.has("warning cloud_sync: topic 'A' failed: cloud pull HTTP 403 Forbidden: " +
                      util::utf8_truncate(japanese, 300)))
      << log.text();

  fake_.fail_next(kGlobalPath, 1, 204, "");
  EXPECT_EQ(sync("ws-a", {"B"})["pulled"], 0);
  EXPECT_TRUE(log.contains("cloud_sync: topic 'B' failed: cloud pull parse: ")) << log.text();
  fake_.fail_next(kGlobalPath, 1, 200, R"([{"title":"no id"}])");
  EXPECT_EQ(sync("ws-a", {"B"})["pulled"], 0);
  EXPECT_TRUE(log.contains("cloud_sync: topic 'B' failed: cloud pull parse: no row of the page has an id")) << log.text();
  EXPECT_EQ(sql("SELECT COUNT(*) FROM sentinel_sync_watermark WHERE topic = 'B'"), "0");

  // An expired token fails every topic; the command still reports.
  sign_in("tok-expired", team_share::fixture::kUser);
  EXPECT_EQ(sync_text("ws-a", {"C", "D"}), R"({"workspace_id":"ws-a","topics":2,"pulled":0})");
  EXPECT_TRUE(log.contains("cloud_sync: topic 'D' failed: cloud pull HTTP 401 Unauthorized: ")) << log.text();
  EXPECT_EQ(log.text().find("tok-expired"), std::string::npos);
}

TEST_F(CloudPullTest, APageStoredTwiceOrPulledForTwoWorkspacesKeepsOneCopyPerWorkspace) {
  std::vector<GlobalSignal> page;
  for (int64_t id = 1; id <= 6; ++id) {
    const json row = global_row(id, "T");
    page.push_back({.id = id, .vertical = "anime-ip", .topic = "T", .signal_kind = "reddit-post",
                    .title = row["title"], .url = row["url"].is_null() ? std::nullopt : std::optional<std::string>(row["url"]),
                    .captured_at = "2026-03-01T10:00:00+00:00", .updated_at = "u"});
  }
  auto conn = db::Connection::open(db_path_);
  ASSERT_TRUE(conn);
  EXPECT_EQ(upsert_cache(*conn, "ws-a", page, "p1"), 6u);
  EXPECT_EQ(upsert_cache(*conn, "ws-a", page, "p2"), 0u) << "rows without a url are not stored again either";
  EXPECT_EQ(upsert_cache(*conn, "ws-b", page, "p3"), 6u);
  // The same kind, title and url under a new cloud id: the first version stays.
  GlobalSignal newer = page[0];
  newer.id = 99;
  newer.body = "changed";
  EXPECT_EQ(upsert_cache(*conn, "ws-a", std::vector{newer}, "p4"), 0u);
  // A url-less row of another cloud id is a row of its own, same title or not.
  GlobalSignal other = page[2];
  other.id = 100;
  EXPECT_EQ(upsert_cache(*conn, "ws-a", std::vector{other}, "p5"), 1u);
  EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) FROM sentinel_signals_local_cache WHERE workspace_id = 'ws-a'"), "7");

  // The watermark only grows, and a lower value leaves its time alone.
  EXPECT_EQ(get_watermark(*conn, "ws-a", "never"), 0);
  EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) FROM sentinel_sync_watermark"), "0");
  ASSERT_TRUE(set_watermark(*conn, "ws-a", "T", 10, "t1"));
  ASSERT_TRUE(set_watermark(*conn, "ws-a", "T", 10, "t2"));
  ASSERT_TRUE(set_watermark(*conn, "ws-a", "T", 3, "t3"));
  EXPECT_EQ(scalar(*conn, "SELECT last_cloud_id || ' ' || updated_at FROM sentinel_sync_watermark"), "10 t1");
  ASSERT_TRUE(set_watermark(*conn, "ws-a", "T", 11, "t4"));
  EXPECT_EQ(scalar(*conn, "SELECT last_cloud_id || ' ' || updated_at FROM sentinel_sync_watermark"), "11 t4");
}

TEST_F(CloudPullTest, TheCacheReadsNewestPostFirstWithinItsLimitAndOnlyTheWorkspacesRows) {
  auto conn = db::Connection::open(db_path_);
  ASSERT_TRUE(conn);
  const auto row = [](int64_t id, std::string title, std::string captured, std::optional<std::string> posted) {
    return GlobalSignal{.id = id, .vertical = "v", .topic = "T", .signal_kind = "k", .title = std::move(title),
                        .url = "https://example.com/" + std::to_string(id), .captured_at = std::move(captured),
                        .post_created_at = std::move(posted), .updated_at = "u"};
  };
  ASSERT_TRUE(upsert_cache(*conn, "ws-a",
                           std::vector{row(1, "old post, crawled late", "2026-03-05T00:00:00+00:00", "2026-01-01T00:00:00+00:00"),
                                       row(2, "no post time", "2026-03-03T00:00:00+00:00", std::nullopt),
                                       row(3, "newest post", "2026-03-01T00:00:00+00:00", "2026-03-04T00:00:00+00:00"),
                                       row(4, "same time, stored later", "2026-03-03T00:00:00+00:00", std::nullopt)},
                           "p"));
  ASSERT_TRUE(upsert_cache(*conn, "ws-b", std::vector{row(5, "other workspace", "2026-03-09T00:00:00+00:00", std::nullopt)}, "p"));

  const std::string text = ok_text("sentinel_cache_recent", {{"workspaceId", "ws-a"}});
  const json list = json::parse(text);
  std::vector<std::string> titles;
  for (const auto& s : list) titles.push_back(s["title"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"newest post", "same time, stored later", "no post time",
                                              "old post, crawled late"}));
  EXPECT_NE(text.find(R"({"id":2,"topic":"T","signal_kind":"k","title":"no post time","body":null,)"
                      R"("url":"https://example.com/2","language":null,"captured_at":"2026-03-03T00:00:00+00:00",)"
                      R"("post_created_at":null})"),
            std::string::npos)
      << text;
  EXPECT_EQ(ok("sentinel_cache_recent", {{"workspaceId", "ws-a"}, {"limit", 0}}), json::array());
  EXPECT_EQ(ok("sentinel_cache_recent", {{"workspaceId", "ws-none"}}), json::array());

  std::vector<GlobalSignal> many;
  for (int64_t id = 10; id < 2110; ++id) many.push_back(row(id, "t" + std::to_string(id), "2026-02-01T00:00:00+00:00", std::nullopt));
  ASSERT_TRUE(upsert_cache(*conn, "ws-c", many, "p"));
  EXPECT_EQ(ok("sentinel_cache_recent", {{"workspaceId", "ws-c"}}).size(), 200u);
  EXPECT_EQ(ok("sentinel_cache_recent", {{"workspaceId", "ws-c"}, {"limit", 5000}}).size(), 2000u);
  EXPECT_TRUE(refusal("sentinel_cache_recent", {{"workspaceId", "ws-c"}, {"limit", -1}}).find("limit") != std::string::npos);
}

// The child's hook: every connection it opens trips when the pull starts
// writing a watermark, after the page's rows are written (not yet
// committed: the page and its watermark commit together).
int kill_report_fd = -1;

void on_child_update(void*, int op, const char*, const char* table, sqlite3_int64) {
  if (op == SQLITE_INSERT && std::string_view(table) == "sentinel_sync_watermark") {
    quil::testing::stop_at_tripwire(kill_report_fd);
  }
}

int install_child_hook(sqlite3* db, char**, const struct sqlite3_api_routines*) {
  sqlite3_update_hook(db, on_child_update, nullptr);
  return SQLITE_OK;
}

TEST(KilledCloudPull, AKillBetweenTheCacheWriteAndTheWatermarkLeavesNoDuplicatesAfterTheNextPull) {
  quil::testing::TempDir data;
  quil::testing::FakeTeamBackend fake;
  fake.add_token("tok", "u-1");
  for (int64_t id = 1; id <= 1200; ++id) fake.insert_row("sentinel_signals_global", global_row(id, "T"));
  const std::string db_path = (data.path() / db::kDbFileName).string();
  {
    db::Connection conn = quil::testing::open_store(data.path());
    ASSERT_TRUE(ensure_cache_indexes(conn));
  }  // closed before the fork
  const CloudSignalsClient client(fake.url(), std::string(quil::testing::FakeTeamBackend::kAnonKey), "tok");

  ASSERT_TRUE(quil::testing::kill_at_tripwire([&](int report_fd) {
    kill_report_fd = report_fd;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(install_child_hook));
    (void)sync_workspace_topics(client, db_path, "ws-a", {"T"});
  }));
  {
    auto conn = db::Connection::open(db_path);
    ASSERT_TRUE(conn);
    // The page and its watermark are stored together: killed between the
    // two, neither is there.
    EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) FROM sentinel_signals_local_cache"), "0") << "the first page went with it";
    EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) FROM sentinel_sync_watermark"), "0") << "its watermark was not";
  }

  // The next pull reads from the start and stores every row once.
  EXPECT_EQ(sync_workspace_topics(client, db_path, "ws-a", {"T"}), 1200u);
  auto conn = db::Connection::open(db_path);
  ASSERT_TRUE(conn);
  EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) || ' ' || COUNT(DISTINCT cloud_id) || ' ' || SUM(url IS NULL) "
                          "FROM sentinel_signals_local_cache"),
            "1200 1200 400");
  EXPECT_EQ(scalar(*conn, "SELECT last_cloud_id FROM sentinel_sync_watermark"), "1200");
}

TEST(CloudCacheIndexes, CopiesOfAUrlLessRowThatAnEarlierBuildStoredAreDroppedOnce) {
  quil::testing::TempDir data;
  db::Connection conn = quil::testing::open_store(data.path());
  quil::testing::exec(conn, "DROP INDEX idx_sslc_cloud_row_no_url");  // as an earlier build left the cache
  const std::string columns =
      "INSERT INTO sentinel_signals_local_cache (cloud_id, workspace_id, vertical, topic, signal_kind, title, url, "
      "captured_at, cloud_updated_at, pulled_at) VALUES ";
  for (int i = 0; i < 3; ++i) quil::testing::exec(conn, columns + "(7, 'ws', 'v', 't', 'k', 'x', NULL, 'c', 'u', 'p')");
  quil::testing::exec(conn, columns + "(8, 'ws', 'v', 't', 'k', 'x', 'https://e/8', 'c', 'u', 'p')");
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM sentinel_signals_local_cache"), "4");
  ASSERT_TRUE(ensure_cache_indexes(conn));
  ASSERT_TRUE(ensure_cache_indexes(conn));
  EXPECT_EQ(scalar(conn, "SELECT group_concat(id) FROM sentinel_signals_local_cache"), "1,4");
}

}  // namespace
}  // namespace quil::sentinel_cloud
