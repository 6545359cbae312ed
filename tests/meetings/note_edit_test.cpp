// Editing one field of a meeting's notes.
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

class NoteEdit : public ::testing::Test {
 protected:
  void SetUp() override {
    db::Connection conn = open_notes_store(dir_);
    ASSERT_TRUE(meetings::store_notes(conn, "m1", sample_notes(), "claude"));
    state_.emplace(std::move(conn));
  }
  // The shared connection, held until release().
  db::Connection& conn() {
    if (!held_) held_.emplace(state_->lock().value());
    return held_->get();
  }
  void release() { held_.reset(); }
  std::string sql(std::string_view query) {
    std::string value = scalar(conn(), query);
    release();
    return value;
  }
  std::string notes_column(std::string_view name) {
    return sql(fmt::format("SELECT COALESCE({}, '<null>') FROM notes WHERE meeting_id = 'm1'", name));
  }
  nlohmann::json stamps() { return nlohmann::json::parse(notes_column("fields_updated_at")); }
  CommandResult edit(std::string_view field, std::string_view value, std::string_view meeting_id = "m1") {
    return cmd::update_note_field(*state_, std::string(meeting_id), std::string(field), std::string(value));
  }
  void enable_sync() {
    enable_device_sync(conn());
    exec(conn(), "DELETE FROM sync_queue");
    release();
  }
  TempDir dir_;
  std::optional<db::DbState> state_;
  std::optional<db::DbState::Lock> held_;
};

TEST_F(NoteEdit, EachFieldIsStoredInItsOwnForm) {
  struct Case {
    std::string_view field;
    std::string_view value;
    std::string_view stored;
  } cases[] = {
      {"summary", "\n\n  前後の空行ごと保存  \n\n", "\n\n  前後の空行ごと保存  \n\n"},
      {"decisions", "決定1\r\n  決定2  \n\n", R"([{"content":"決定1"},{"content":"決定2"}])"},
      {"suggestions", "a\n b \n", R"(["a","b"])"},
      {"open_topics", "\xE3\x80\x80全角\xE3\x80\x80\n", R"(["全角"])"},
      {"action_items", "タスク1\nタスク2",
       R"([{"due":null,"owner":null,"task":"タスク1"},{"due":null,"owner":null,"task":"タスク2"}])"},
      {"decisions", "   \n \r\n", "[]"},
  };
  for (const auto& c : cases) {
    auto answered = edit(c.field, c.value);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_TRUE(answered->is_null());
    EXPECT_EQ(notes_column(c.field), c.stored) << c.field;
    std::string updated_at = notes_column("updated_at");
    EXPECT_TRUE(util::parse_rfc3339(updated_at).has_value()) << updated_at;
    EXPECT_EQ(stamps()[std::string(c.field)], updated_at) << c.field;
  }
}

// Editing the action items as lines keeps each item's owner with the item
// it stands for: the same words, or the item in its place when the list
// kept its length (the user rewrote that item); a new item has none.
TEST_F(NoteEdit, EditedActionItemsKeepTheirOwners) {
  struct Case {
    std::string_view value;
    std::vector<std::string> owners;  // "" for none
  } cases[] = {
      {"見積もりを再送付\nメモ\n確認", {"田中", "", ""}},
      {"新しいタスク\n見積もり送付", {"", "田中"}},
      {"新しいタスク", {""}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(meetings::store_notes(conn(), "m1", sample_notes(), "claude"));
    release();
    ASSERT_TRUE(edit("action_items", c.value)) << c.value;
    const auto items = nlohmann::json::parse(notes_column("action_items"));
    ASSERT_EQ(items.size(), c.owners.size()) << c.value;
    for (size_t i = 0; i < items.size(); ++i) {
      const auto owner = items[i].value("owner", nlohmann::json());
      EXPECT_EQ(owner.is_string() ? owner.get<std::string>() : "", c.owners[i]) << c.value << " item " << i;
    }
    EXPECT_EQ(items[0]["task"], std::string(c.value.substr(0, c.value.find('\n')))) << c.value;
  }
}

TEST_F(NoteEdit, UnknownFieldsAreRefusedBeforeTheStoreIsTouched) {
  const std::string before = quil::testing::dump(conn());
  release();
  break_lock(*state_);  // a refused name never reaches the lock
  for (std::string_view field : {"key_numbers", "Summary", "Action_items", "raw_json", "summary = 'x' --", ""}) {
    auto answered = edit(field, "x");
    ASSERT_FALSE(answered) << field;
    EXPECT_EQ(answered.error().text(), fmt::format("Unknown field: {}", field));
  }
  EXPECT_EQ(edit("summary", "x").error().text(), "Lock error: poisoned lock: another task failed inside");
  // The file itself is unchanged.
  auto reopened = db::Connection::open((dir_.path() / "quil.db").string());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(quil::testing::dump(*reopened), before);
}

TEST_F(NoteEdit, TimeStampsMergeAndAFullStoreResetsThem) {
  const nlohmann::json stored = stamps();
  ASSERT_TRUE(edit("suggestions", "新しい提案"));
  nlohmann::json merged = stamps();
  EXPECT_EQ(notes_column("fields_updated_at"), compact_json(merged));  // keys in alphabetical order
  std::vector<std::string> keys;
  for (const auto& [key, value] : merged.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"action_items", "decisions", "open_topics", "suggestions", "summary"}));
  for (const char* kept : {"action_items", "decisions", "open_topics", "summary"}) EXPECT_EQ(merged[kept], stored[kept]);

  ASSERT_TRUE(meetings::store_notes(conn(), "m1", sample_notes(), "claude"));
  release();
  EXPECT_FALSE(stamps().contains("suggestions"));
  EXPECT_EQ(stamps().size(), 4u);
}

TEST_F(NoteEdit, UnreadableStoredTimeStampsStartAfresh) {
  for (std::string_view old : {"not json", "[1,2]", "\"text\"", "<null>"}) {
    if (old == "<null>") {
      exec(conn(), "UPDATE notes SET fields_updated_at = NULL");
    } else {
      auto stmt = conn().prepare("UPDATE notes SET fields_updated_at = ?1");
      stmt->bind(1, old);
      ASSERT_TRUE(stmt->run());
    }
    release();
    ASSERT_TRUE(edit("summary", "新しい要約"));
    nlohmann::json now = stamps();
    EXPECT_EQ(now.size(), 1u) << old;
    EXPECT_EQ(now["summary"], notes_column("updated_at"));
  }
}

TEST_F(NoteEdit, QueuesOneUpdateCarryingTheFieldAndTheStamps) {
  ASSERT_TRUE(edit("summary", "同期なし"));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM sync_queue"), "0");

  enable_sync();
  struct Case {
    std::string_view field;
    std::string_view value;
    nlohmann::json carried;
  } cases[] = {
      {"summary", " 要約 ", " 要約 "},
      {"action_items", "a\nb", nlohmann::json::parse(R"([{"due":null,"owner":null,"task":"a"},{"due":null,"owner":null,"task":"b"}])")},
      {"open_topics", "  \n", nlohmann::json::array()},
  };
  for (const auto& c : cases) {
    exec(conn(), "DELETE FROM sync_queue");
    release();
    ASSERT_TRUE(edit(c.field, c.value));
    EXPECT_EQ(sql("SELECT id || '|' || table_name || '|' || operation FROM sync_queue"), "notes:m1|notes|update");
    auto data = nlohmann::json::parse(sql("SELECT data FROM sync_queue"));
    EXPECT_EQ(data[std::string(c.field)], c.carried) << c.field;
    EXPECT_EQ(data["fields_updated_at"], stamps());
    EXPECT_EQ(data["meeting_id"], "m1");
    EXPECT_EQ(data.size(), 4u);  // field, fields_updated_at, meeting_id, updated_at
  }
}

TEST_F(NoteEdit, MeetingWithoutNotesIsAnErrorAndNothingIsQueued) {
  enable_sync();
  auto answered = edit("summary", "行き先なし", "m2");
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().text(), "Failed to update note field: no notes for meeting m2");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM notes WHERE meeting_id = 'm2'"), "0");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM sync_queue"), "0");
}

TEST_F(NoteEdit, FailedFieldWriteIsReturnedAndNothingElseHappens) {
  enable_sync();
  exec(conn(), "CREATE TRIGGER t BEFORE UPDATE ON notes BEGIN SELECT RAISE(ABORT, 'read only'); END");
  release();
  auto answered = edit("summary", "x");
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().text(), "Failed to update note field: read only");
  EXPECT_EQ(notes_column("summary"), sample_notes().summary);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM sync_queue"), "0");
}

TEST_F(NoteEdit, FailedStampWriteIsLoggedAndTheEditStillSyncs) {
  enable_sync();
  exec(conn(), "CREATE TRIGGER t BEFORE UPDATE OF fields_updated_at ON notes BEGIN SELECT RAISE(ABORT, 'boom'); END");
  release();
  const nlohmann::json before = stamps();
  quil::testing::LogCapture log;
  ASSERT_TRUE(edit("suggestions", "提案"));
  EXPECT_TRUE(log.has("warning device sync: notes field timestamp write failed: boom")) << log.text();
  EXPECT_EQ(notes_column("suggestions"), R"(["提案"])");
  EXPECT_EQ(stamps(), before);
  auto data = nlohmann::json::parse(sql("SELECT data FROM sync_queue"));
  EXPECT_TRUE(data["fields_updated_at"].contains("suggestions"));
}

TEST_F(NoteEdit, FailedHandOverIsLoggedAndTheEditStands) {
  enable_sync();
  exec(conn(), "CREATE TRIGGER t BEFORE INSERT ON sync_queue BEGIN SELECT RAISE(ABORT, 'offline'); END");
  release();
  quil::testing::LogCapture log;
  ASSERT_TRUE(edit("decisions", "決定"));
  EXPECT_TRUE(log.has("warning device sync enqueue (update_note_field) failed: enqueue_change failed: offline"))
      << log.text();
  EXPECT_EQ(notes_column("decisions"), R"([{"content":"決定"}])");
}

TEST_F(NoteEdit, EditChangesOnlyItsFieldAndLogsItsName) {
  const std::string raw = notes_column("raw_json");
  const auto tracker = column(conn(), "SELECT id || task FROM action_items_tracker ORDER BY rowid");
  const std::string minutes = scalar(conn(), "SELECT content FROM minutes_fts");
  release();
  quil::testing::LogCapture log;
  ASSERT_TRUE(edit("action_items", "新しいタスク\n 二つ目 "));
  EXPECT_TRUE(log.has("info updated notes.action_items for meeting m1")) << log.text();
  EXPECT_EQ(log.text().find("新しいタスク"), std::string::npos) << "notes text must not reach the log";
  EXPECT_EQ(notes_column("raw_json"), raw);
  EXPECT_EQ(column(conn(), "SELECT id || task FROM action_items_tracker ORDER BY rowid"), tracker);
  EXPECT_EQ(scalar(conn(), "SELECT content FROM minutes_fts"), minutes);
  release();
  EXPECT_EQ(notes_column("decisions"), R"([{"content":"予算承認","owner":"佐藤","context":null}])");

  auto notes = get_notes_for_meeting(*state_, "m1");
  ASSERT_TRUE(notes && *notes);
  EXPECT_EQ((*notes)->action_items, (std::vector<FrontendActionItem>{{std::nullopt, "新しいタスク", std::nullopt, false},
                                                                     {std::nullopt, "二つ目", std::nullopt, false}}));
}

}  // namespace
}  // namespace quil::meetings
