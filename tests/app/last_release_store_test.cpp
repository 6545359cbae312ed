// A store as the previous release made it at its first start, with a few
// rows of a user's own (fixtures/last_release_store.sql), opened by this
// build's start-up: every table, index, trigger and view stays as it was and
// every row stays readable where the features look for it. A new store gets
// the very same schema, so no module lost or changed a statement.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "app/setup.hpp"
#include "calendar/preference_accessors.hpp"
#include "db/db.hpp"
#include "integrations/preference_accessors.hpp"
#include "meetings/pulled_meeting.hpp"
#include "meetings/record_events.hpp"
#include "setup_fixture.hpp"
#include "support/source_tree.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::app::test {
namespace {

using quil::testing::column;
using quil::testing::scalar;
using quil::testing::table_columns;

// The tables the fixture holds rows of that start-up seeds nothing into.
constexpr std::string_view kUserTables[] = {"users",    "meetings",          "segments",         "notes",
                                            "minutes_fts", "entities",       "entity_mentions",  "knowledge_entries",
                                            "action_items_tracker", "tags",  "meeting_tags",     "dictionary"};

std::string last_release_sql() {
  std::ifstream in(quil::testing::source_tree() / "tests/app/fixtures/last_release_store.sql", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes the fixture as dir/quil.db, the way the previous release left it.
void write_last_release_store(const std::filesystem::path& dir) {
  const std::string sql = last_release_sql();
  ASSERT_FALSE(sql.empty()) << "fixture missing";
  auto conn = db::Connection::open((dir / db::kDbFileName).string());
  ASSERT_TRUE(conn) << conn.error().message();
  auto done = conn->exec_batch(sql);
  ASSERT_TRUE(done) << done.error().message();
}

// One object of sqlite_master: type, name, table and its SQL with every run
// of white space made one space.
using SchemaObject = std::tuple<std::string, std::string, std::string, std::string>;

std::set<SchemaObject> schema_of(db::Connection& conn) {
  std::set<SchemaObject> objects;
  auto stmt = conn.prepare(
      "SELECT type, name, tbl_name, COALESCE(sql, '') FROM sqlite_master WHERE name NOT LIKE 'sqlite_stat%'");
  if (!stmt) {
    ADD_FAILURE() << stmt.error().message();
    return objects;
  }
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    std::string sql;
    for (char c : stmt->column_text(3)) {
      const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
      if (space && (sql.empty() || sql.back() == ' ')) continue;
      sql += space ? ' ' : c;
    }
    while (!sql.empty() && sql.back() == ' ') sql.pop_back();
    objects.emplace(stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), std::move(sql));
  }
  return objects;
}

// What one side has that the other lacks, by type and name, for the message.
std::vector<std::string> only_in(const std::set<SchemaObject>& side, const std::set<SchemaObject>& other) {
  std::vector<std::string> names;
  for (const SchemaObject& object : side) {
    if (!other.contains(object)) names.push_back(std::get<0>(object) + " " + std::get<1>(object) + ": " + std::get<3>(object));
  }
  return names;
}

// Every row of table, each column quoted, in the order of its rows.
std::vector<std::string> rows_of(db::Connection& conn, std::string_view table) {
  std::string select;
  for (const std::string& name : table_columns(conn, table)) {
    select += (select.empty() ? "quote(" : " || ',' || quote(") + name + ")";
  }
  return column(conn, "SELECT " + select + " FROM " + std::string(table) + " ORDER BY rowid");
}

// The columns this release adds to tables the previous one made. Every
// store gains them by its module's migration, as ALTER TABLE writes them:
// after the table's last column definition (here named by its text), before
// any table constraint; nothing else changes.
struct AddedColumn {
  std::string_view table;
  std::string_view last_column;
  std::string_view definition;
};
constexpr AddedColumn kAddedColumns[] = {{"automation_run_log", "status TEXT NOT NULL DEFAULT 'ok'", "kind TEXT"}};

std::set<SchemaObject> with_added_columns(const std::set<SchemaObject>& schema) {
  std::set<SchemaObject> out;
  for (auto [type, name, table, sql] : schema) {
    for (const AddedColumn& added : kAddedColumns) {
      if (type != "table" || name != added.table) continue;
      const size_t at = sql.find(added.last_column);
      EXPECT_NE(at, std::string::npos) << name << ": " << sql;
      if (at != std::string::npos) sql.insert(at + added.last_column.size(), ", " + std::string(added.definition));
    }
    out.emplace(std::move(type), std::move(name), std::move(table), std::move(sql));
  }
  return out;
}

class LastReleaseStore : public SetupTest {};

TEST_F(LastReleaseStore, OpensWithItsSchemaAndEveryRowAsTheyWere) {
  write_last_release_store(data_dir());
  std::set<SchemaObject> schema_before;
  std::vector<std::vector<std::string>> rows_before;
  std::vector<std::string> preferences_before;
  {
    auto conn = db::Connection::open((data_dir() / db::kDbFileName).string());
    ASSERT_TRUE(conn);
    schema_before = schema_of(*conn);
    for (std::string_view table : kUserTables) rows_before.push_back(rows_of(*conn, table));
    preferences_before = column(*conn, "SELECT key || '=' || value FROM preferences ORDER BY key");
  }
  ASSERT_GT(schema_before.size(), 200u);

  auto app = make_app();
  ASSERT_TRUE(setup(*app));
  auto held = app->try_state<db::DbState>()->lock();
  ASSERT_TRUE(held);
  db::Connection& conn = **held;

  const std::set<SchemaObject> schema_after = schema_of(conn);
  const std::set<SchemaObject> expected = with_added_columns(schema_before);
  EXPECT_EQ(only_in(expected, schema_after), std::vector<std::string>()) << "lost or changed";
  EXPECT_EQ(only_in(schema_after, expected), std::vector<std::string>()) << "added to a current store";
  for (size_t i = 0; i < std::size(kUserTables); ++i) {
    EXPECT_FALSE(rows_before[i].empty()) << kUserTables[i];
    EXPECT_EQ(rows_of(conn, kUserTables[i]), rows_before[i]) << kUserTables[i];
  }
  const auto preferences_after = column(conn, "SELECT key || '=' || value FROM preferences ORDER BY key");
  for (const std::string& row : preferences_before) {
    EXPECT_NE(std::find(preferences_after.begin(), preferences_after.end(), row), preferences_after.end()) << row;
  }

  // The indexes and settings the features read find the old rows.
  EXPECT_EQ(scalar(conn, "SELECT rowid FROM segments_fts WHERE segments_fts MATCH '予算について'"), "1");
  EXPECT_EQ(scalar(conn, "SELECT id FROM knowledge_entries WHERE rowid IN "
                         "(SELECT rowid FROM knowledge_fts WHERE knowledge_fts MATCH '据え置き')"),
            "knowledge-old");
  EXPECT_EQ(scalar(conn, "SELECT meeting_id FROM minutes_fts WHERE minutes_fts MATCH '進捗を確認'"), "meeting-old");
  EXPECT_EQ(scalar(conn, "SELECT title FROM meeting_basics WHERE id = 'meeting-old'"), "週次定例ミーティング");
  EXPECT_EQ(integrations::get_notes_email_enabled(conn), true);
  EXPECT_EQ(calendar::get_calendar_selected_ids(conn), std::vector<std::string>{"cal-old"});
}

TEST_F(LastReleaseStore, ANewStoreGetsTheSameSchema) {
  quil::testing::TempDir old_dir;
  write_last_release_store(old_dir.path());
  auto old_conn = db::Connection::open((old_dir.path() / db::kDbFileName).string());
  ASSERT_TRUE(old_conn);
  const std::set<SchemaObject> expected = with_added_columns(schema_of(*old_conn));

  auto app = make_app();
  ASSERT_TRUE(setup(*app));
  auto held = app->try_state<db::DbState>()->lock();
  ASSERT_TRUE(held);
  const std::set<SchemaObject> made = schema_of(**held);
  EXPECT_EQ(only_in(expected, made), std::vector<std::string>()) << "missing from a new store";
  EXPECT_EQ(only_in(made, expected), std::vector<std::string>()) << "new in a new store";
}

// The record readers that take a NULL as an empty text read the old
// meeting's row as it was written.
TEST_F(LastReleaseStore, TheMeetingRecordReadersReadTheOldMeetingAsStored) {
  write_last_release_store(data_dir());
  auto app = make_app();
  ASSERT_TRUE(setup(*app));
  auto held = app->try_state<db::DbState>()->lock();
  ASSERT_TRUE(held);
  db::Connection& conn = **held;

  const meetings::MeetingView view = meetings::read_meeting_view(conn, "meeting-old");
  EXPECT_TRUE(view.exists);
  EXPECT_EQ(view.title, "週次定例ミーティング");
  EXPECT_EQ(view.status, "ready");
  EXPECT_EQ(view.date, "2026-12-01T01:00:00+00:00");
  EXPECT_EQ(view.duration_sec, 1830);
  EXPECT_EQ(view.created_at, "2026-12-01 01:31:00");
  EXPECT_EQ(view.updated_at, "2026-12-01T01:31:00+00:00");
  EXPECT_EQ(view.participants, R"(["田中","佐藤"])");
  EXPECT_FALSE(view.in_trash());

  auto stamp = meetings::local_meeting_stamp(conn, "meeting-old");
  ASSERT_TRUE(stamp) << stamp.error().message();
  ASSERT_TRUE(stamp->has_value());
  EXPECT_EQ((*stamp)->updated_at, "2026-12-01T01:31:00+00:00");
  EXPECT_EQ((*stamp)->status, "ready");
  EXPECT_FALSE((*stamp)->trashed);
}

}  // namespace
}  // namespace quil::app::test
