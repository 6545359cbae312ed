#include "action_items/tracker.hpp"

#include <gtest/gtest.h>

#include "action_items/item_views.hpp"
#include "db/db.hpp"
#include "security/encryption.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::action_items {
namespace {

using quil::testing::column;
using quil::testing::exec;
using quil::testing::scalar;
using quil::testing::table_columns;

class Tracker : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = quil::testing::open_store_without(dir_.path(), {"action_items_tracker", "action_item_user_marks"});
    ASSERT_TRUE(opened) << opened.error().message();
    conn_ = std::move(*opened);
  }
  void create() {
    auto created = create_action_items_table(conn_);
    ASSERT_TRUE(created) << created.error();
  }
  std::string row(std::string_view id) {
    return scalar(conn_, fmt::format("SELECT meeting_id || '|' || meeting_title || '|' || assignee || '|' || task "
                                     "|| '|' || COALESCE(deadline, '<null>') || '|' || done || '|' || priority || '|' "
                                     "|| COALESCE(project, '<null>') || '|' || COALESCE(description, '<null>') || '|' "
                                     "|| COALESCE(subtasks_json, '<null>') FROM action_items_tracker WHERE id = '{}'",
                                     id));
  }
  quil::testing::TempDir dir_;
  db::Connection conn_;
};

TEST_F(Tracker, CreatesTheTableWithItsColumnsAndIndexesOnce) {
  create();
  create();  // a second start-up changes nothing
  EXPECT_EQ(table_columns(conn_, "action_items_tracker"),
            (std::vector<std::string>{"id", "meeting_id", "meeting_title", "assignee", "task", "deadline", "done",
                                      "priority", "project", "description", "subtasks_json", "created_at",
                                      "scheduled_at", "updated_at"}));
  EXPECT_EQ(column(conn_, "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'action_items_tracker' "
                          "AND name NOT LIKE 'sqlite_%' ORDER BY name"),
            (std::vector<std::string>{"idx_action_items_assignee", "idx_action_items_deadline",
                                      "idx_action_items_meeting", "idx_action_items_order"}));
  exec(conn_, "INSERT INTO action_items_tracker (id, meeting_id, task) VALUES ('a', 'manual', 't')");
  EXPECT_EQ(row("a"), "manual|||t|<null>|0|medium|<null>|<null>|<null>");
}

TEST_F(Tracker, OlderTableGainsTheMissingColumnsAndKeepsItsRows) {
  exec(conn_, R"(
    CREATE TABLE action_items_tracker (id TEXT PRIMARY KEY, meeting_id TEXT NOT NULL,
      meeting_title TEXT NOT NULL DEFAULT '', assignee TEXT NOT NULL DEFAULT '', task TEXT NOT NULL,
      deadline TEXT, done INTEGER DEFAULT 0, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);
    INSERT INTO action_items_tracker (id, meeting_id, task) VALUES ('old', 'm1', '古い項目');
  )");
  create();
  EXPECT_EQ(table_columns(conn_, "action_items_tracker").size(), 14u);
  EXPECT_EQ(table_columns(conn_, "action_items_tracker").back(), "updated_at");
  EXPECT_EQ(row("old"), "m1|||古い項目|<null>|0|medium|<null>|<null>|<null>");
}

TEST_F(Tracker, CreationFailuresNameTheStep) {
  exec(conn_, "CREATE VIEW action_items_tracker AS SELECT 1 AS id");
  auto created = create_action_items_table(conn_);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "Failed to create action_items_tracker table: views may not be indexed");

  quil::testing::TempDir other;
  {
    auto conn = db::Connection::open((other.path() / "quil.db").string());
    ASSERT_TRUE(conn);
    exec(*conn, "CREATE TABLE action_items_tracker (id TEXT PRIMARY KEY, meeting_id TEXT NOT NULL, "
                "task TEXT NOT NULL, deadline TEXT, assignee TEXT);"
                "CREATE INDEX idx_action_items_meeting ON action_items_tracker(meeting_id);"
                "CREATE INDEX idx_action_items_deadline ON action_items_tracker(deadline);"
                "CREATE INDEX idx_action_items_assignee ON action_items_tracker(assignee);");
  }
  auto read_only = db::Connection::open((other.path() / "quil.db").string(), db::Connection::kReadOnlyFlags);
  ASSERT_TRUE(read_only);
  created = create_action_items_table(*read_only);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "Failed to add column priority: attempt to write a readonly database");
}

TEST(Priority, NormalisesToThreeLevels) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {" High ", "high"}, {"LOW", "low"},     {"medium", "medium"}, {"", "medium"},
      {"緊急", "medium"}, {"urgent", "medium"}, {"\xE3\x80\x80high\t", "high"}, {"hi gh", "medium"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_priority(c.in), c.out) << c.in;
}

TEST_F(Tracker, InsertDerivesPriorityAndDoneAndReplacesById) {
  create();
  struct Case {
    std::string_view status;
    char done;
  } cases[] = {{"done", '1'},  {" Completed ", '1'}, {"DONE", '1'},   {"open", '0'},
               {"完了", '1'}, {"未完了", '0'},      {"done.", '0'},  {"", '0'},
               {"\xE3\x80\x80" "completed", '1'}};
  for (const auto& c : cases) {
    ASSERT_TRUE(insert_action_item(conn_, "a1", "m1", "定例", "田中", " 見積もり ", std::nullopt, " High ", c.status,
                                   std::nullopt));
    EXPECT_EQ(row("a1"), fmt::format("m1|定例|田中| 見積もり |<null>|{}|high|<null>|<null>|<null>", c.done)) << c.status;
  }
  ASSERT_TRUE(set_action_meta(conn_, "a1", "説明", R"([{"title":"x","done":false}])"));
  ASSERT_TRUE(insert_action_item(conn_, "a1", "m2", "別", "", "t", "2025-03-07", "low", "open", "p"));
  EXPECT_EQ(row("a1"), "m2|別||t|2025-03-07|0|low|p|<null>|<null>");  // replaced as a whole
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM action_items_tracker"), "1");
}

TEST_F(Tracker, ViewsOpenEncryptedItemsAndNoTextIsStoredInClear) {
  create();
  ASSERT_TRUE(security::migrate_encryption_columns(conn_));
  exec(conn_, "INSERT INTO meetings (id, title, date) VALUES ('m1', '定例', '2025-03-04T10:00:00+00:00')");
  auto key = db::EncryptionKey::generate();
  ASSERT_TRUE(key);
  security::install_field_key(conn_, std::move(*key));
  ASSERT_TRUE(insert_action_item(conn_, "a1", "m1", "定例", "田中", "秘密の見積もり", std::nullopt, "high", "open",
                                 std::nullopt));
  ASSERT_TRUE(set_action_meta(conn_, "a1", "社外秘の説明", R"([{"title":"下書き","done":false}])"));
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM action_items_tracker WHERE task LIKE '%見積もり%' "
                          "OR description LIKE '%社外秘%' OR subtasks_json LIKE '%下書き%'"),
            "0");

  auto items = get_all_items(conn_);
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].task, "秘密の見積もり");
  EXPECT_EQ((*items)[0].description, "社外秘の説明");
  ASSERT_EQ((*items)[0].subtasks.size(), 1u);
  EXPECT_EQ((*items)[0].subtasks[0].title, "下書き");

  // Without the key the row cannot be read, and the error says so instead of
  // answering ciphertext.
  conn_.set_field_key(nullptr);
  auto unreadable = get_all_items(conn_);
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().find("action_items_tracker.task"), std::string::npos) << unreadable.error();
}

TEST_F(Tracker, MetaSetsBothColumnsAndIgnoresUnknownIds) {
  create();
  ASSERT_TRUE(insert_action_item(conn_, "a1", "m1", "t", "", "task", std::nullopt, "", "open", std::nullopt));
  ASSERT_TRUE(set_action_meta(conn_, "a1", "説明", R"([{"title":"x","done":true}])"));
  EXPECT_EQ(row("a1"), R"(m1|t||task|<null>|0|medium|<null>|説明|[{"title":"x","done":true}])");
  ASSERT_TRUE(set_action_meta(conn_, "a1", std::nullopt, std::nullopt));
  EXPECT_EQ(row("a1"), "m1|t||task|<null>|0|medium|<null>|<null>|<null>");
  EXPECT_TRUE(set_action_meta(conn_, "no-such-id", "d", "[]"));
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM action_items_tracker"), "1");
}

TEST_F(Tracker, WriteFailuresCarryTheDatabaseError) {
  auto inserted = insert_action_item(conn_, "a1", "m1", "t", "", "task", std::nullopt, "", "open", std::nullopt);
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error(), "Failed to insert action item: no such table: action_items_tracker");
  auto meta = set_action_meta(conn_, "a1", std::nullopt, std::nullopt);
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error(), "Failed to set action meta: no such table: action_items_tracker");
}

}  // namespace
}  // namespace quil::action_items
