// Storing a meeting's notes and everything derived from them.
#include <gtest/gtest.h>

#include "meetings/notes_store.hpp"
#include "notes_fixture.hpp"
#include "support/log_capture.hpp"
#include "util/time.hpp"

namespace quil::meetings {
namespace {

using quil::testing::column;
using quil::testing::exec;
using quil::testing::scalar;
using quil::testing::TempDir;

class InsertNote : public ::testing::Test {
 protected:
  void store(std::string_view meeting_id, const meetings::MeetingNotes& notes, std::string_view model = "claude") {
    auto stored = meetings::store_notes(conn_, meeting_id, notes, model);
    ASSERT_TRUE(stored) << stored.error();
  }
  std::string notes_column(std::string_view name, std::string_view meeting_id = "m1") {
    return scalar(conn_, fmt::format("SELECT COALESCE({}, '<null>') FROM notes WHERE meeting_id = '{}'", name,
                                     meeting_id));
  }
  std::vector<std::string> tracker_rows(std::string_view meeting_id = "m1") {
    return column(conn_, fmt::format(
                             "SELECT meeting_title || '|' || assignee || '|' || task || '|' || COALESCE(deadline, "
                             "'<null>') || '|' || done || '|' || priority || '|' || COALESCE(project, '<null>') || '|' "
                             "|| COALESCE(description, '<null>') || '|' || COALESCE(subtasks_json, '<null>') "
                             "FROM action_items_tracker WHERE meeting_id = '{}' ORDER BY rowid",
                             meeting_id));
  }
  std::vector<std::string> minutes_rows() {
    return column(conn_, "SELECT meeting_id || '|' || title || '|' || content FROM minutes_fts ORDER BY meeting_id");
  }
  TempDir dir_;
  db::Connection conn_ = open_notes_store(dir_);
};

bool is_sqlite_timestamp(const std::string& text) {
  return text.size() == 19 && text[4] == '-' && text[10] == ' ' && text[13] == ':';
}

TEST_F(InsertNote, WritesEveryColumnInItsStoredForm) {
  const meetings::MeetingNotes notes = sample_notes();
  store("m1", notes, "claude-sonnet");
  std::string id = notes_column("id");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(notes_column("model"), "claude-sonnet");
  EXPECT_EQ(notes_column("summary"), notes.summary);
  EXPECT_EQ(notes_column("decisions"), R"([{"content":"予算承認","owner":"佐藤","context":null}])");
  EXPECT_EQ(notes_column("action_items"), meetings::to_json_text(notes.action_items));
  EXPECT_NE(notes_column("action_items").find(R"("task":"   ")"), std::string::npos);  // kept in the notes
  EXPECT_EQ(notes_column("key_numbers"), R"([{"metric":"予算","value":"100万円","context":"来期"}])");
  EXPECT_EQ(notes_column("suggestions"), R"(["次回は資料を先に共有"])");
  EXPECT_EQ(notes_column("entities"), R"([{"name":"ACME","type":"company","role":"顧客"}])");
  EXPECT_EQ(notes_column("open_topics"), R"(["価格改定"])");
  EXPECT_EQ(notes_column("raw_json"), meetings::to_json_text(notes));
  EXPECT_TRUE(is_sqlite_timestamp(notes_column("created_at"))) << notes_column("created_at");

  std::string updated_at = notes_column("updated_at");
  EXPECT_TRUE(util::parse_rfc3339(updated_at).has_value()) << updated_at;
  EXPECT_TRUE(updated_at.ends_with("+00:00")) << updated_at;
  EXPECT_EQ(notes_column("fields_updated_at"),
            fmt::format(R"({{"action_items":"{0}","decisions":"{0}","open_topics":"{0}","summary":"{0}"}})",
                        updated_at));
}

TEST_F(InsertNote, StoringAgainKeepsTheIdAndReplacesContentAndTimeStamps) {
  store("m1", sample_notes());
  const std::string id = notes_column("id");
  exec(conn_, R"(UPDATE notes SET created_at = '2000-01-01 00:00:00', updated_at = '2000-01-01T00:00:00+00:00',
                 fields_updated_at = '{"suggestions":"2000-01-01T00:00:00+00:00","summary":"x"}')");
  meetings::MeetingNotes second{.summary = "再生成した要約", .suggestions = {"別の提案"}};
  store("m1", second, "gemini");

  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM notes"), "1");
  EXPECT_EQ(notes_column("id"), id);
  EXPECT_EQ(notes_column("model"), "gemini");
  EXPECT_EQ(notes_column("summary"), "再生成した要約");
  EXPECT_EQ(notes_column("decisions"), "[]");
  EXPECT_EQ(notes_column("raw_json"), meetings::to_json_text(second));
  EXPECT_NE(notes_column("created_at"), "2000-01-01 00:00:00");
  EXPECT_TRUE(is_sqlite_timestamp(notes_column("created_at")));
  std::string updated_at = notes_column("updated_at");
  EXPECT_NE(updated_at, "2000-01-01T00:00:00+00:00");
  EXPECT_EQ(notes_column("fields_updated_at"),
            fmt::format(R"({{"action_items":"{0}","decisions":"{0}","open_topics":"{0}","summary":"{0}"}})",
                        updated_at));
}

TEST_F(InsertNote, TrackerGetsOneRowPerActionItemWithATask) {
  store("m1", sample_notes());
  EXPECT_EQ(tracker_rows(), (std::vector<std::string>{
                                R"(週次定例|田中|見積もり送付|2025-03-07|0|high|<null>|先方へ送る|)"
                                R"([{"title":"作成","done":false},{"title":"送付","done":true}])",
                                "週次定例|| 確認 |<null>|1|medium|<null>|<null>|<null>",
                            }));
  for (const std::string& id : column(conn_, "SELECT id FROM action_items_tracker")) EXPECT_EQ(id.size(), 36u);
}

TEST_F(InsertNote, TrackerCountsEveryFinishedStatusTheModelsWrite) {
  meetings::MeetingNotes notes{.summary = "s"};
  for (const char* status : {"完了", " 完了 ", "completed", "DONE", "open", "未完了", "in_progress"}) {
    notes.action_items.push_back({.task = status, .status = status});
  }
  store("m1", notes);
  EXPECT_EQ(column(conn_, "SELECT done FROM action_items_tracker WHERE meeting_id = 'm1' ORDER BY rowid"),
            (std::vector<std::string>{"1", "1", "1", "1", "0", "0", "0"}));
}

TEST_F(InsertNote, StoringAgainReplacesTheMeetingsTrackerRowsOnly) {
  store("m1", sample_notes());
  exec(conn_, "INSERT INTO action_items_tracker (id, meeting_id, meeting_title, task) "
              "VALUES ('manual-1', 'manual', '手動作成', '手動タスク')");
  auto first_ids = column(conn_, "SELECT id FROM action_items_tracker WHERE meeting_id = 'm1' ORDER BY rowid");
  exec(conn_, "UPDATE action_items_tracker SET done = 1 WHERE meeting_id = 'm1'");
  store("m1", sample_notes());
  auto second_ids = column(conn_, "SELECT id FROM action_items_tracker WHERE meeting_id = 'm1' ORDER BY rowid");
  ASSERT_EQ(second_ids.size(), 2u);
  EXPECT_EQ(second_ids, first_ids);  // the same items keep their ids, so what refers to them still does
  EXPECT_EQ(column(conn_, "SELECT done FROM action_items_tracker WHERE meeting_id = 'm1' ORDER BY rowid"),
            (std::vector<std::string>{"0", "1"}));  // done again only where the notes say so

  store("m1", meetings::MeetingNotes{.summary = "項目なし"});
  EXPECT_TRUE(tracker_rows().empty());
  EXPECT_EQ(column(conn_, "SELECT id FROM action_items_tracker"), std::vector<std::string>{"manual-1"});
}

TEST_F(InsertNote, MinutesIndexHoldsOneEntryWithTitleAndSummary) {
  store("m1", sample_notes());
  store("m1", meetings::MeetingNotes{.summary = "更新後の要約"});
  store("m2", meetings::MeetingNotes{.summary = ""});
  EXPECT_EQ(minutes_rows(), (std::vector<std::string>{"m1|週次定例|更新後の要約", "m2|無題の会議|"}));
  EXPECT_EQ(notes_column("summary", "m2"), "");
}

TEST_F(InsertNote, UntitledMeetingGetsThePlaceholderTitle) {
  store("m2", sample_notes());
  for (const std::string& title : column(conn_, "SELECT meeting_title FROM action_items_tracker")) {
    EXPECT_EQ(title, "無題の会議");
  }
  EXPECT_EQ(scalar(conn_, "SELECT title FROM minutes_fts WHERE meeting_id = 'm2'"), "無題の会議");
}

TEST_F(InsertNote, EntityMentionsFollowTheNotes) {
  store("m1", sample_notes());
  EXPECT_EQ(column(conn_, "SELECT e.name || '/' || e.entity_type || '/' || e.role FROM entity_mentions m "
                          "JOIN entities e ON e.id = m.entity_id WHERE m.meeting_id = 'm1'"),
            std::vector<std::string>{"ACME/company/顧客"});
}

TEST_F(InsertNote, UnknownMeetingWritesNothing) {
  enable_device_sync(conn_);
  const std::string before = quil::testing::dump(conn_);
  auto stored = meetings::store_notes(conn_, "no-such-meeting", sample_notes(), "claude");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "Failed to upsert notes: FOREIGN KEY constraint failed");
  EXPECT_EQ(quil::testing::dump(conn_), before);
}

TEST_F(InsertNote, QueuesOneInsertChangeWithListsAsArrays) {
  store("m1", sample_notes());
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM sync_queue"), "0");  // sync off

  enable_device_sync(conn_);
  store("m1", sample_notes(), "claude");
  EXPECT_EQ(scalar(conn_, "SELECT id || '|' || table_name || '|' || operation || '|' || synced FROM sync_queue"),
            "notes:m1|notes|insert|0");
  auto data = nlohmann::json::parse(scalar(conn_, "SELECT data FROM sync_queue"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : data.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"action_items", "decisions", "entities", "fields_updated_at",
                                            "key_numbers", "meeting_id", "model", "open_topics", "suggestions",
                                            "summary", "updated_at"}));
  EXPECT_EQ(data["meeting_id"], "m1");
  EXPECT_EQ(data["model"], "claude");
  EXPECT_EQ(data["summary"], sample_notes().summary);
  EXPECT_EQ(data["decisions"].dump(), R"([{"content":"予算承認","context":null,"owner":"佐藤"}])");
  EXPECT_EQ(data["action_items"].size(), 3u);
  EXPECT_EQ(data["suggestions"], nlohmann::json::array({"次回は資料を先に共有"}));
  EXPECT_EQ(data["fields_updated_at"], nlohmann::json::parse(notes_column("fields_updated_at")));
}

// Each later step may fail on its own; the call still succeeds and says why.
TEST(InsertNoteFailures, LaterStepsAreLoggedAndNeverFailTheCall) {
  struct Case {
    std::string_view name;
    std::string_view setup;
    std::string_view warning;
  } cases[] = {
      {"entity index", "CREATE TRIGGER t BEFORE INSERT ON entities BEGIN SELECT RAISE(ABORT, 'boom'); END",
       "[sqlite] insert_note entity sync failed for m1: Failed to insert entity: boom"},
      {"time stamps", "CREATE TRIGGER t BEFORE UPDATE OF fields_updated_at ON notes BEGIN SELECT RAISE(ABORT, 'boom'); END",
       "device sync: notes timestamp stamp failed: boom"},
      {"sync queue", "CREATE TRIGGER t BEFORE INSERT ON sync_queue BEGIN SELECT RAISE(ABORT, 'boom'); END",
       "device sync enqueue (insert_note) failed: enqueue_change failed: boom"},
      {"tracker insert",
       "CREATE TRIGGER t BEFORE INSERT ON action_items_tracker WHEN NEW.task = '見積もり送付' "
       "BEGIN SELECT RAISE(ABORT, 'boom'); END",
       "[db] action_items insert failed for m1: Failed to insert action item: boom"},
      {"tracker meta", "CREATE TRIGGER t BEFORE UPDATE ON action_items_tracker BEGIN SELECT RAISE(ABORT, 'boom'); END",
       "[db] action_items meta failed for m1: Failed to set action meta: boom"},
      {"minutes index",
       "DROP TABLE minutes_fts; CREATE TABLE minutes_fts (meeting_id TEXT, title TEXT, content TEXT);"
       "CREATE TRIGGER t BEFORE INSERT ON minutes_fts BEGIN SELECT RAISE(ABORT, 'boom'); END",
       "[db] minutes_fts insert failed for m1: minutes_fts insert failed: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    db::Connection conn = open_notes_store(dir);
    enable_device_sync(conn);
    exec(conn, c.setup);
    quil::testing::LogCapture log;
    auto stored = meetings::store_notes(conn, "m1", sample_notes(), "claude");
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_TRUE(log.has(fmt::format("warning {}", c.warning))) << log.text();
    EXPECT_EQ(scalar(conn, "SELECT summary FROM notes WHERE meeting_id = 'm1'"), sample_notes().summary);
    EXPECT_EQ(log.text().find("予算を承認"), std::string::npos) << "notes text must not reach the log";
  }
}

TEST(InsertNoteFailures, StampFailureStillQueuesTheTimeStamps) {
  TempDir dir;
  db::Connection conn = open_notes_store(dir);
  enable_device_sync(conn);
  exec(conn, "CREATE TRIGGER t BEFORE UPDATE OF fields_updated_at ON notes BEGIN SELECT RAISE(ABORT, 'boom'); END");
  ASSERT_TRUE(meetings::store_notes(conn, "m1", sample_notes(), "claude"));
  EXPECT_EQ(scalar(conn, "SELECT COALESCE(fields_updated_at, '<null>') FROM notes"), "<null>");
  auto data = nlohmann::json::parse(scalar(conn, "SELECT data FROM sync_queue"));
  EXPECT_EQ(data["fields_updated_at"].size(), 4u);
}

TEST_F(InsertNote, PartialFailuresInsideTheTransactionKeepTheRest) {
  exec(conn_, "CREATE TRIGGER t BEFORE INSERT ON action_items_tracker WHEN NEW.task = '見積もり送付' "
              "BEGIN SELECT RAISE(ABORT, 'boom'); END");
  store("m1", sample_notes());
  EXPECT_EQ(tracker_rows(), std::vector<std::string>{"週次定例|| 確認 |<null>|1|medium|<null>|<null>|<null>"});
  EXPECT_EQ(minutes_rows(), std::vector<std::string>{"m1|週次定例|予算を承認した。\n\n納期は来週。"});
}

TEST_F(InsertNote, TrackerThatCannotBeClearedIsNotFilledTwice) {
  store("m1", sample_notes());
  const auto before = tracker_rows();
  exec(conn_, "CREATE TRIGGER t BEFORE DELETE ON action_items_tracker BEGIN SELECT RAISE(ABORT, 'locked'); END");
  quil::testing::LogCapture log;
  store("m1", meetings::MeetingNotes{.summary = "新しい要約", .action_items = {{.task = "新しいタスク"}}});
  EXPECT_TRUE(log.has("warning [db] insert_note action_items delete failed for m1: locked")) << log.text();
  EXPECT_EQ(tracker_rows(), before);  // no duplicates next to the rows that stayed
  EXPECT_EQ(minutes_rows(), std::vector<std::string>{"m1|週次定例|新しい要約"});
}

TEST_F(InsertNote, OpenTransactionLeavesTrackerAndIndexAlone) {
  exec(conn_, "BEGIN");
  quil::testing::LogCapture log;
  store("m1", sample_notes());
  exec(conn_, "COMMIT");
  EXPECT_TRUE(log.has("warning [db] insert_note action_items tx begin failed: "
                      "cannot start a transaction within a transaction"))
      << log.text();
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM notes"), "1");
  EXPECT_TRUE(tracker_rows().empty());
  EXPECT_TRUE(minutes_rows().empty());
}

// The task list and the minutes index follow the notes each on its own: a
// task list that cannot commit rolls back alone.
TEST_F(InsertNote, FailedTrackerCommitRollsBackTheTrackerAloneAndKeepsTheNotes) {
  store("m1", sample_notes());
  const auto tracker_before = tracker_rows();
  // A deferred foreign-key violation is only detected by COMMIT.
  exec(conn_, R"(
    CREATE TABLE probe (meeting_id TEXT REFERENCES meetings(id) DEFERRABLE INITIALLY DEFERRED);
    CREATE TRIGGER t AFTER INSERT ON action_items_tracker BEGIN INSERT INTO probe VALUES ('missing'); END;
  )");
  quil::testing::LogCapture log;
  store("m1", meetings::MeetingNotes{.summary = "コミットできない", .action_items = {{.task = "新タスク"}}});
  EXPECT_TRUE(log.has("warning [db] insert_note action_items tx commit failed: FOREIGN KEY constraint failed"))
      << log.text();
  EXPECT_FALSE(conn_.in_transaction());
  EXPECT_EQ(tracker_rows(), tracker_before);
  EXPECT_EQ(minutes_rows(), std::vector<std::string>{"m1|週次定例|コミットできない"});
  EXPECT_EQ(notes_column("summary"), "コミットできない");
}

}  // namespace
}  // namespace quil::meetings
