#include "db/change_journal.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "app/store.hpp"
#include "db/db.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::db {
namespace {

using nlohmann::json;
using quil::testing::exec;
using quil::testing::scalar;

class SyncQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("QUIL_DEVICE_SYNC");
    auto opened = app::open_store(dir_.path());
    ASSERT_TRUE(opened);
    conn_ = std::move(*opened);
  }
  void TearDown() override { ::unsetenv("QUIL_DEVICE_SYNC"); }
  void enable() { exec(conn_, "INSERT INTO preferences (key, value) VALUES ('device_sync_enabled', 'true')"); }
  json row_data(std::string_view id) {
    return json::parse(scalar(conn_, fmt::format("SELECT data FROM sync_queue WHERE id = '{}'", id)));
  }
  std::string row_op(std::string_view id) {
    return scalar(conn_, fmt::format("SELECT operation || '/' || synced FROM sync_queue WHERE id = '{}'", id));
  }
  quil::testing::TempDir dir_;
  db::Connection conn_;
};

TEST_F(SyncQueue, SwitchFollowsTheEnvironmentThenThePreference) {
  struct Case {
    const char* env;  // nullptr: unset
    bool preference;
    bool expected;
  } cases[] = {
      {nullptr, false, false}, {nullptr, true, true}, {"1", false, true},    {"true", false, true},
      {"TRUE", false, true},   {"tRuE", false, true}, {"0", true, true},     {"false", true, true},
      {"yes", false, false},   {" 1", false, false},  {"", false, false},
  };
  for (const auto& c : cases) {
    exec(conn_, "DELETE FROM preferences");
    if (c.preference) enable();
    if (c.env) ::setenv("QUIL_DEVICE_SYNC", c.env, 1); else ::unsetenv("QUIL_DEVICE_SYNC");
    EXPECT_EQ(journal_enabled(conn_), c.expected) << (c.env ? c.env : "<unset>") << " pref=" << c.preference;
  }
  exec(conn_, "DELETE FROM preferences; INSERT INTO preferences (key, value) VALUES ('device_sync_enabled', 'yes')");
  ::unsetenv("QUIL_DEVICE_SYNC");
  EXPECT_FALSE(journal_enabled(conn_));
}

TEST_F(SyncQueue, DisabledWritesNothing) {
  ASSERT_TRUE(enqueue_change(conn_, "meetings", SyncOp::Insert, "m1", json{{"title", "t"}}));
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM sync_queue"), "0");
}

TEST_F(SyncQueue, StampsKeyMemberAndUpdatedAt) {
  enable();
  struct Case {
    const char* table;
    const char* key_member;
  } cases[] = {{"notes", "meeting_id"}, {"segments", "sync_id"}, {"meetings", "id"}};
  for (const auto& c : cases) {
    json payload = {{"meeting_id", "caller"}, {"sync_id", "caller"}, {"id", "caller"}};
    ASSERT_TRUE(enqueue_change(conn_, c.table, SyncOp::Update, "k1", payload));
    json data = row_data(fmt::format("{}:k1", c.table));
    EXPECT_EQ(data[c.key_member], "k1") << c.table;
    EXPECT_EQ(data["updated_at"], scalar(conn_, fmt::format("SELECT created_at FROM sync_queue WHERE id = '{}:k1'",
                                                              c.table)));
  }
  // A caller's updated_at, even null, is kept.
  ASSERT_TRUE(enqueue_change(conn_, "meetings", SyncOp::Update, "m2", json{{"updated_at", nullptr}}));
  EXPECT_TRUE(row_data("meetings:m2")["updated_at"].is_null());
  // Stored text is compact with sorted keys.
  EXPECT_EQ(scalar(conn_, "SELECT substr(data, 1, 22) FROM sync_queue WHERE id = 'meetings:m2'"),
            "{\"id\":\"m2\",\"updated_at");
}

TEST_F(SyncQueue, MergesChangesOfOneRecordByTheQueueRules) {
  enable();
  ASSERT_TRUE(enqueue_change(conn_, "meetings", SyncOp::Insert, "m1", json{{"title", "a"}, {"status", "recording"}}));
  ASSERT_TRUE(enqueue_change(conn_, "meetings", SyncOp::Update, "m1", json{{"title", "b"}}));
  EXPECT_EQ(row_op("meetings:m1"), "insert/0");
  EXPECT_EQ(row_data("meetings:m1")["title"], "b");
  EXPECT_EQ(row_data("meetings:m1")["status"], "recording");

  // Pushed insert, then an update: still an insert, pending again, merged.
  exec(conn_, "UPDATE sync_queue SET synced = 1");
  ASSERT_TRUE(enqueue_change(conn_, "meetings", SyncOp::Update, "m1", json{{"title", "c"}}));
  EXPECT_EQ(row_op("meetings:m1"), "insert/0");
  EXPECT_EQ(row_data("meetings:m1")["status"], "recording");

  // Two updates merge; an insert after an update replaces it whole.
  ASSERT_TRUE(enqueue_change(conn_, "notes", SyncOp::Update, "m2", json{{"summary", "s"}}));
  ASSERT_TRUE(enqueue_change(conn_, "notes", SyncOp::Update, "m2", json{{"decisions", json::array()}}));
  EXPECT_TRUE(row_data("notes:m2").contains("summary"));
  EXPECT_EQ(row_op("notes:m2"), "update/0");
  ASSERT_TRUE(enqueue_change(conn_, "notes", SyncOp::Insert, "m2", json{{"model", "x"}}));
  EXPECT_EQ(row_op("notes:m2"), "insert/0");
  EXPECT_FALSE(row_data("notes:m2").contains("summary"));

  // A delete after an unpushed insert keeps only the delete's payload; a
  // later update after the delete starts afresh.
  ASSERT_TRUE(enqueue_change(conn_, "meetings", SyncOp::Delete, "m1", json{{"deleted", true}}));
  EXPECT_EQ(row_op("meetings:m1"), "delete/0");
  EXPECT_FALSE(row_data("meetings:m1").contains("title"));
  ASSERT_TRUE(enqueue_change(conn_, "meetings", SyncOp::Update, "m1", json{{"title", "d"}}));
  EXPECT_EQ(row_op("meetings:m1"), "update/0");
  EXPECT_FALSE(row_data("meetings:m1").contains("deleted"));
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM sync_queue"), "2");
}

// A payload given as members is stamped like a JSON value and stored as the
// same compact text with its names in order; for a record already queued it
// is merged by the same rules.
TEST_F(SyncQueue, MemberPayloadsAreStampedInNameOrderAndMergedLikeJsonOnes) {
  enable();
  conn_.set_device_id("dev-1");
  ChangeJournal journal(conn_);
  const char* at = "2026-01-02T03:04:05.6+00:00";
  const PayloadMember first[] = {{"end_sec", "1.5"}, {"is_edited", "false"}, {"text", R"("一")"}};
  ASSERT_TRUE(journal.enqueue_members("segments", SyncOp::Insert, "s1", first, at));
  EXPECT_EQ(scalar(conn_, "SELECT created_at FROM sync_queue WHERE id = 'segments:s1'"), at);
  const json expected = {{"end_sec", 1.5},   {"is_edited", false},   {"text", "一"},
                         {"sync_id", "s1"},  {"device_id", "dev-1"}, {"updated_at", at}};
  EXPECT_EQ(row_data("segments:s1"), expected);
  EXPECT_EQ(scalar(conn_, "SELECT data FROM sync_queue WHERE id = 'segments:s1'"), expected.dump());
  const char* later = "2026-01-02T03:04:06+00:00";
  const PayloadMember edit[] = {{"is_edited", "true"}, {"text", R"("二")"}};
  ASSERT_TRUE(journal.enqueue_members("segments", SyncOp::Update, "s1", edit, later));
  EXPECT_EQ(row_op("segments:s1"), "insert/0");
  EXPECT_EQ(row_data("segments:s1")["text"], "二");
  EXPECT_EQ(row_data("segments:s1")["is_edited"], true);
  EXPECT_EQ(row_data("segments:s1")["end_sec"], 1.5);
  EXPECT_EQ(row_data("segments:s1")["updated_at"], later);
  // No members still get the stamps; members out of order, or naming a
  // stamped member, are stored as their JSON value would be.
  ASSERT_TRUE(journal.enqueue_members("segments", SyncOp::Insert, "s2", {}, at));
  EXPECT_EQ(row_data("segments:s2"), (json{{"sync_id", "s2"}, {"device_id", "dev-1"}, {"updated_at", at}}));
  const PayloadMember unordered[] = {{"text", R"("三")"}, {"end_sec", "2.0"}, {"sync_id", R"("caller")"}};
  ASSERT_TRUE(journal.enqueue_members("segments", SyncOp::Insert, "s3", unordered, at));
  const json stored = row_data("segments:s3");
  EXPECT_EQ(stored, (json{{"text", "三"}, {"end_sec", 2.0}, {"sync_id", "s3"}, {"device_id", "dev-1"},
                          {"updated_at", at}}));
  EXPECT_EQ(scalar(conn_, "SELECT data FROM sync_queue WHERE id = 'segments:s3'"), stored.dump());
}

TEST_F(SyncQueue, FailuresCarryTheirContext) {
  enable();
  exec(conn_, "DROP TABLE sync_queue");
  auto result = enqueue_change(conn_, "meetings", SyncOp::Insert, "m1", json::object());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "enqueue_change lookup failed: no such table: sync_queue");
}

TEST(MergePayload, StartsFromAnObjectOnly) {
  EXPECT_EQ(merge_payload(R"({"a":1,"b":2})", json{{"b", 3}, {"c", 4}}), (json{{"a", 1}, {"b", 3}, {"c", 4}}));
  EXPECT_EQ(merge_payload("[1,2]", json{{"c", 4}}), (json{{"c", 4}}));
  EXPECT_EQ(merge_payload("not json", json{{"c", 4}}), (json{{"c", 4}}));
  EXPECT_EQ(merge_payload(R"({"a":1})", json::array({1})), (json{{"a", 1}}));
}

// The device id is the writing connection's and write-once, so its whole
// story is one test.
TEST_F(SyncQueue, DeviceIdIsStampedOnceSetAndNeverChanges) {
  enable();
  ASSERT_TRUE(enqueue_change(conn_, "meetings", SyncOp::Insert, "before", json::object()));
  EXPECT_FALSE(row_data("meetings:before").contains("device_id"));
  conn_.set_device_id("device-A");
  conn_.set_device_id("device-B");
  EXPECT_EQ(conn_.device_id(), "device-A");
  ASSERT_TRUE(enqueue_change(conn_, "meetings", SyncOp::Insert, "after", json{{"device_id", "caller"}}));
  EXPECT_EQ(row_data("meetings:after")["device_id"], "device-A");

  // Another connection to the same store stamps its own id, or none.
  auto other = app::open_store(dir_.path());
  ASSERT_TRUE(other);
  ASSERT_TRUE(enqueue_change(*other, "meetings", SyncOp::Insert, "unstamped", json::object()));
  EXPECT_FALSE(row_data("meetings:unstamped").contains("device_id"));
  other->set_device_id("device-B");
  ASSERT_TRUE(enqueue_change(*other, "meetings", SyncOp::Insert, "other", json::object()));
  EXPECT_EQ(row_data("meetings:other")["device_id"], "device-B");
}

}  // namespace
}  // namespace quil::db
