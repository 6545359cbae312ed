#include "library/trash.hpp"

#include "meetings/meetings.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "action_items/tracker.hpp"
#include "audit/audit.hpp"
#include "insights/meeting_rows.hpp"
#include "library/meeting_deleters.hpp"
#include "support/app_data.hpp"
#include "support/broken_lock.hpp"
#include "support/busy_statements.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/meeting_rows.hpp"
#include "support/scoped_env.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

namespace quil::library {
using namespace quil::db;
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quil::testing::AppDataDir;
using quil::testing::column;
using quil::testing::exec;
using quil::testing::LogCapture;
using quil::testing::MeetingRow;
using quil::testing::present;
using quil::testing::read_file;
using quil::testing::scalar;
using quil::testing::write_file;
using Ids = std::vector<std::string>;

constexpr std::string_view kBrokenLock = "Lock error: poisoned lock: another task failed inside";

// Tables holding a meeting's rows, each given one or two rows by add_dependents.
const std::vector<std::string> kDependentTables = {
    "segments",        "notes",           "corrections",       "suggestions",
    "entity_mentions", "action_items_tracker", "minutes_fts",  "minutes_embeddings",
    "insight_results", "meeting_importance_history", "meeting_tags"};
constexpr int64_t kDependentRows = 12;  // two segments, one row in each other table

class Trash : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset("QUIL_DEVICE_SYNC");
    conn_ = quil::testing::open_store(app_.path());
    ASSERT_TRUE(audit::create_audit_table(conn_));
    // As the application's start-up does before any deletion.
    insights::add_meeting_row_deleters();
  }

  // The store, whether or not the test has handed it to a DbState yet. Tests
  // are single-threaded, so the borrowed reference outlives the lock safely.
  Connection& db() { return state_ ? state_->lock().value().get() : conn_; }
  DbState& state() {
    if (!state_) state_.emplace(std::move(conn_));
    return *state_;
  }

  void enable_sync() { exec(db(), "INSERT INTO preferences (key, value) VALUES ('device_sync_enabled', 'true')"); }
  void add(MeetingRow row) { quil::testing::insert_meeting_row(db(), row); }
  // The tracker is created by its own module at start-up, not by init_db.
  void create_action_item_tracker() { ASSERT_TRUE(action_items::create_action_items_table(db())); }
  void add_dependents(const std::string& id) {
    create_action_item_tracker();
    exec(db(), "INSERT OR IGNORE INTO entities (id, name, entity_type) VALUES ('e1', '田中', 'person')");
    exec(db(), fmt::format(R"SQL(
      INSERT INTO segments (meeting_id, text, start_sec) VALUES ('{0}', '予算の話 {0}', 0), ('{0}', '次回の日程', 5);
      INSERT INTO notes (id, meeting_id, summary) VALUES ('n-{0}', '{0}', '要約');
      INSERT INTO corrections (id, meeting_id, field, original, corrected) VALUES ('c-{0}', '{0}', 'text', 'a', 'b');
      INSERT INTO suggestions (id, suggestion_type, content, meeting_id) VALUES ('s-{0}', 'tip', 'x', '{0}');
      INSERT INTO entity_mentions (entity_id, meeting_id) VALUES ('e1', '{0}');
      INSERT INTO action_items_tracker (id, meeting_id, task) VALUES ('a-{0}', '{0}', '資料送付');
      INSERT INTO minutes_fts (meeting_id, title, content) VALUES ('{0}', '定例', '議事録');
      INSERT INTO minutes_embeddings (meeting_id, embedding, embedding_model, source_hash, created_at)
        VALUES ('{0}', x'00', 'm', 'h', 't');
      INSERT INTO insight_results (id, automation_rule_id, meeting_id, items_json, generated_at)
        VALUES ('i-{0}', 'r1', '{0}', '[]', 't');
      INSERT INTO meeting_importance_history (id, meeting_id, signals_json, final_score, applied_model,
        decision_timestamp) VALUES ('h-{0}', '{0}', '{{}}', 0.5, 'gemini', 't');
      INSERT INTO meeting_tags (meeting_id, tag_id, created_at) VALUES ('{0}', 't1', 't');
      INSERT INTO chat_sessions (id, meeting_id, created_at, updated_at) VALUES ('chat-{0}', '{0}', 't', 't');
    )SQL", id));
  }
  int64_t dependents_of(const std::string& id) {
    int64_t total = 0;
    for (const auto& table : kDependentTables) {
      total += std::stoll(scalar(db(), fmt::format("SELECT COUNT(*) FROM {} WHERE meeting_id = '{}'", table, id)));
    }
    return total;
  }
  std::string deleted_at(const std::string& id) {
    return scalar(db(), fmt::format("SELECT COALESCE(deleted_at, '<null>') FROM meetings WHERE id = '{}'", id));
  }
  Ids meeting_ids() { return column(db(), "SELECT id FROM meetings ORDER BY id"); }
  Ids audited_ids() {
    return column(db(), "SELECT resource_id FROM audit_log WHERE action = 'meeting_deleted' AND user_id = '' "
                        "AND resource_type = 'meeting' AND details IS NULL ORDER BY id");
  }
  json queued(const std::string& queue_id) {
    return json::parse(scalar(db(), fmt::format("SELECT data FROM sync_queue WHERE id = '{}'", queue_id)));
  }

  quil::testing::ScopedEnv env_;
  AppDataDir app_;
  Connection conn_;
  std::optional<DbState> state_;
};

TEST_F(Trash, MovingToTheTrashStampsOneTimeAndQueuesIt) {
  enable_sync();
  add({.id = "m1"});
  add({.id = "m2"});
  add({.id = "earlier", .deleted_at = "2025-01-01T00:00:00+00:00"});
  auto moved = soft_delete_meetings(db(), Ids{"m1", "m2", "earlier", "ghost"});
  ASSERT_EQ(moved.value(), 2);
  const std::string stamp = deleted_at("m1");
  EXPECT_EQ(deleted_at("m2"), stamp);
  EXPECT_TRUE(util::parse_rfc3339(stamp)) << stamp;
  EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;
  EXPECT_EQ(deleted_at("earlier"), "2025-01-01T00:00:00+00:00");  // keeps its first time
  EXPECT_EQ(column(db(), "SELECT id || ' ' || operation FROM sync_queue ORDER BY id"),
            (Ids{"meetings:m1 update", "meetings:m2 update"}));
  EXPECT_EQ(queued("meetings:m1")["deleted_at"], stamp);
  EXPECT_EQ(queued("meetings:m1")["id"], "m1");
  EXPECT_TRUE(meetings::get_meetings(db()).value().empty());  // the list leaves the trash out
  EXPECT_EQ(meetings::get_meeting(db(), "m1").value().id, "m1");  // still found by id
}

TEST_F(Trash, RestoringClearsTheStampAndQueuesNull) {
  enable_sync();
  add({.id = "m1", .deleted_at = "2025-01-01T00:00:00+00:00"});
  add({.id = "live"});
  ASSERT_EQ(restore_meetings(db(), Ids{"m1", "live", "ghost"}).value(), 1);
  EXPECT_EQ(deleted_at("m1"), "<null>");
  EXPECT_TRUE(queued("meetings:m1")["deleted_at"].is_null());
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM sync_queue"), "1");
  EXPECT_EQ(restore_meetings(db(), Ids{"live"}).value(), 0);
  EXPECT_EQ(cmd::restore_meetings(state(), Ids{"live", "m1"}).value(), 0);
  EXPECT_EQ(meetings::get_meetings(db()).value().size(), 2u);
}

TEST_F(Trash, WithSyncOffTheMovesQueueNothing) {
  add({.id = "m1"});
  ASSERT_EQ(soft_delete_meetings(db(), Ids{"m1"}).value(), 1);
  ASSERT_EQ(restore_meetings(db(), Ids{"m1"}).value(), 1);
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM sync_queue"), "0");
}

TEST_F(Trash, AFailureMidListKeepsTheEarlierMoves) {
  add({.id = "m1"});
  add({.id = "m2"});
  exec(db(), "CREATE TRIGGER frozen BEFORE UPDATE ON meetings WHEN old.id = 'm2' "
             "BEGIN SELECT RAISE(ABORT, 'meeting m2 is frozen'); END");
  auto moved = soft_delete_meetings(db(), Ids{"m1", "m2"});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "meeting m2 is frozen");
  EXPECT_NE(deleted_at("m1"), "<null>");
  EXPECT_EQ(cmd::delete_meeting(state(), "m2").error().text(), "Failed to soft-delete meeting: meeting m2 is frozen");
  EXPECT_EQ(cmd::delete_meetings(state(), Ids{"m2"}).error().text(), "Failed to soft-delete meetings: meeting m2 is frozen");
  exec(db(), "UPDATE meetings SET deleted_at = 'x' WHERE id = 'm1'; DROP TRIGGER frozen;"
             "CREATE TRIGGER frozen BEFORE UPDATE ON meetings BEGIN SELECT RAISE(ABORT, 'frozen'); END");
  EXPECT_EQ(cmd::restore_meetings(state(), Ids{"m1"}).error().text(), "Failed to restore meetings: frozen");
}

TEST_F(Trash, EmptyListsWriteNothing) {
  add({.id = "m1"});
  EXPECT_EQ(soft_delete_meetings(db(), Ids{}).value(), 0);
  EXPECT_EQ(restore_meetings(db(), Ids{}).value(), 0);
  EXPECT_EQ(delete_meeting_rows(db(), Ids{}).value(), 0);
  EXPECT_FALSE(db().in_transaction());
  const std::string before = quil::testing::dump(db());
  quil::testing::FakeHttpServer cloud_fake;
  screen_recorder::VideoCloud cloud{.access_token = [] { return std::optional<std::string>("t"); },
                                    .base_url = cloud_fake.url()};
  EXPECT_EQ(cmd::delete_meetings(state(), Ids{}).error().text(), "No meetings selected");
  EXPECT_EQ(cmd::restore_meetings(state(), Ids{}).error().text(), "No meetings selected");
  EXPECT_EQ(cmd::permanently_delete_meetings(state(), app_.folders(), cloud, Ids{}).error().text(), "No meetings selected");
  EXPECT_EQ(quil::testing::dump(db()), before);
}

TEST_F(Trash, TrashCommandsAuditEveryIdEvenWhenNothingChanges) {
  add({.id = "m1"});
  add({.id = "earlier", .deleted_at = "2025-01-01T00:00:00+00:00"});
  LogCapture log("quil::db");
  EXPECT_EQ(cmd::delete_meeting(state(), "ghost").value(), nullptr);
  EXPECT_EQ(cmd::delete_meeting(state(), "earlier").value(), nullptr);
  EXPECT_EQ(cmd::delete_meetings(state(), Ids{"m1", "ghost"}).value(), nullptr);
  EXPECT_EQ(audited_ids(), (Ids{"ghost", "earlier", "m1", "ghost"}));
  EXPECT_EQ(deleted_at("earlier"), "2025-01-01T00:00:00+00:00");
  EXPECT_NE(deleted_at("m1"), "<null>");
  EXPECT_TRUE(log.contains("info soft-deleted meeting ghost (affected=0)\n")) << log.text();
  EXPECT_TRUE(log.contains("info bulk soft-deleted 1 of 2 selected meeting(s)\n")) << log.text();

  EXPECT_EQ(cmd::restore_meetings(state(), Ids{"m1", "earlier", "ghost"}).value(), 2);
  EXPECT_TRUE(log.contains("info restored 2 of 3 selected meeting(s) from trash\n")) << log.text();
  EXPECT_EQ(audited_ids().size(), 4u);  // restoring is not audited
}

TEST_F(Trash, TheTrashListsNewestFirst) {
  add({.id = "old", .deleted_at = "2025-01-05T10:00:00+00:00"});
  add({.id = "new", .title = "週次定例", .date = "2025-03-01T09:00:00+00:00",
       .deleted_at = "2025-02-01T10:00:00.5+00:00"});
  add({.id = "mid", .deleted_at = "2025-02-01T10:00:00+00:00"});
  add({.id = "live"});
  auto listed = cmd::list_deleted_meetings(state());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(compact_json(*listed),
            R"([{"id":"new","title":"週次定例","date":"2025-03-01T09:00:00+00:00","deleted_at":"2025-02-01T10:00:00.5+00:00"},)"
            R"({"id":"mid","title":null,"date":null,"deleted_at":"2025-02-01T10:00:00+00:00"},)"
            R"({"id":"old","title":null,"date":null,"deleted_at":"2025-01-05T10:00:00+00:00"}])");
}

TEST_F(Trash, OneUnreadableRowFailsTheList) {
  add({.id = "m1", .deleted_at = "2025-01-05T10:00:00+00:00"});
  exec(db(), "INSERT INTO meetings (id, deleted_at) VALUES ('odd', x'35')");
  auto listed = cmd::list_deleted_meetings(state());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text(), "Failed to list deleted meetings: Invalid column type Blob at index: 3, name: deleted_at");
}

TEST_F(Trash, ExpiredTrashIncludesTheCutoffItself) {
  add({.id = "before", .deleted_at = "2025-01-31T11:59:59+00:00"});
  add({.id = "at", .deleted_at = "2025-01-31T12:00:00+00:00"});
  add({.id = "just-after", .deleted_at = "2025-01-31T12:00:00.001+00:00"});
  add({.id = "live"});
  auto ids = get_meetings_deleted_before(db(), "2025-01-31T12:00:00+00:00");
  ASSERT_TRUE(ids);
  std::sort(ids->begin(), ids->end());
  EXPECT_EQ(*ids, (Ids{"at", "before"}));
}

TEST_F(Trash, RowDeletionClearsEveryDependentTable) {
  add({.id = "m1"});
  add({.id = "keep"});
  add_dependents("m1");
  add_dependents("keep");
  ASSERT_EQ(dependents_of("m1"), kDependentRows);
  auto removed = delete_meeting_rows(db(), Ids{"m1"});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, kDependentRows);
  EXPECT_EQ(dependents_of("m1"), 0);
  EXPECT_EQ(dependents_of("keep"), kDependentRows);
  EXPECT_EQ(meeting_ids(), Ids{"keep"});
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM segments_fts WHERE segments_fts MATCH '\"予算の話 m1\"'"), "0");
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM segments_fts WHERE segments_fts MATCH '\"予算の話 keep\"'"), "1");
  // Rows of other tables that name the meeting are not the deletion's.
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM chat_sessions WHERE meeting_id = 'm1'"), "1");
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM entities"), "1");
}

// Each table is cleared by its owner: every dependent table has exactly one
// deleter, however often an owner above the library adds its own, and the
// deleters of tables that may be missing are marked so.
TEST_F(Trash, EveryDependentTableHasOneDeleter) {
  insights::add_meeting_row_deleters();
  std::vector<std::string> tables;
  std::vector<std::string> maybe_missing;
  for (const MeetingRowsDeleter& d : meeting_rows_deleters()) {
    tables.emplace_back(d.table);
    if (d.may_be_missing) maybe_missing.emplace_back(d.table);
  }
  std::vector<std::string> expected = kDependentTables;
  std::ranges::sort(tables);
  std::ranges::sort(expected);
  EXPECT_EQ(tables, expected);
  std::ranges::sort(maybe_missing);
  EXPECT_EQ(maybe_missing, (Ids{"action_items_tracker", "insight_results", "meeting_importance_history", "meeting_tags",
                                "minutes_embeddings", "minutes_fts"}));
}

TEST_F(Trash, AMeetingWithNothingElseStillGoes) {
  add({.id = "bare"});
  EXPECT_EQ(delete_meeting_rows(db(), Ids{"bare", "ghost"}).value(), 0);
  EXPECT_TRUE(meeting_ids().empty());
}

TEST_F(Trash, TablesNotCreatedYetAreSkippedSilently) {
  add({.id = "m1"});
  add_dependents("m1");
  exec(db(), "DROP TABLE action_items_tracker; DROP TABLE meeting_tags; DROP TABLE minutes_embeddings;");
  LogCapture log("quil::db");
  auto removed = delete_meeting_rows(db(), Ids{"m1"});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, kDependentRows - 3);
  EXPECT_TRUE(meeting_ids().empty());
  EXPECT_EQ(log.text(), "");
}

TEST_F(Trash, AFailureOnATableThatMayBeMissingOnlyLeavesItsRows) {
  add({.id = "m1"});
  add_dependents("m1");
  exec(db(), "CREATE TRIGGER keep_tags BEFORE DELETE ON meeting_tags BEGIN SELECT RAISE(ABORT, 'tags are kept'); END");
  LogCapture log("quil::db");
  auto removed = delete_meeting_rows(db(), Ids{"m1"});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, kDependentRows - 1);
  EXPECT_EQ(meeting_ids(), Ids{});
  EXPECT_EQ(dependents_of("m1"), 1);
  EXPECT_TRUE(log.contains("warning delete: skipping meeting_tags for meeting m1: tags are kept\n")) << log.text();
}

TEST_F(Trash, AnyOtherFailureRollsBackTheWholeList) {
  struct Case {
    std::string setup;
    std::string error;
  };
  const Case cases[] = {
      {"CREATE TRIGGER keep_notes BEFORE DELETE ON notes WHEN old.meeting_id = 'm2' "
       "BEGIN SELECT RAISE(ABORT, 'notes of m2 are kept'); END",
       "Failed to delete from notes: notes of m2 are kept"},
      {"CREATE TRIGGER keep_row BEFORE DELETE ON meetings WHEN old.id = 'm2' "
       "BEGIN SELECT RAISE(ABORT, 'meeting m2 is kept'); END",
       "Failed to delete meeting row: meeting m2 is kept"},
      // A reference checked only at commit.
      {"CREATE TABLE late_refs (meeting_id TEXT REFERENCES meetings(id) DEFERRABLE INITIALLY DEFERRED);"
       "INSERT INTO late_refs VALUES ('m2')",
       "Failed to commit delete transaction: FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    AppDataDir app;
    Connection conn = quil::testing::open_store(app.path());
    conn_ = std::move(conn);
    for (std::string id : {"m1", "m2"}) {
      add({.id = id});
      add_dependents(id);
    }
    exec(db(), c.setup);
    const std::string before = quil::testing::dump(db());
    auto removed = delete_meeting_rows(db(), Ids{"m1", "m2"});
    ASSERT_FALSE(removed) << c.error;
    EXPECT_EQ(removed.error(), c.error);
    EXPECT_FALSE(db().in_transaction()) << c.error;
    EXPECT_EQ(quil::testing::dump(db()), before) << c.error;
    conn_ = Connection();  // closed before its folder goes
  }
}

// What a connection compiles while this lives, counted in the actions
// SQLite asks the authorizer about: it asks as it compiles a statement
// (again when one goes stale), never as it runs one.
class CompiledActions {
 public:
  explicit CompiledActions(Connection& conn) : conn_(conn) {
    sqlite3_set_authorizer(conn_.raw(), &CompiledActions::note, this);
  }
  ~CompiledActions() { sqlite3_set_authorizer(conn_.raw(), nullptr, nullptr); }
  CompiledActions(const CompiledActions&) = delete;
  CompiledActions& operator=(const CompiledActions&) = delete;
  // The actions counted since the last take.
  int take() { return std::exchange(count_, 0); }

 private:
  static int note(void* self, int, const char*, const char*, const char*, const char*) {
    ++static_cast<CompiledActions*>(self)->count_;
    return SQLITE_OK;
  }
  Connection& conn_;
  int count_ = 0;
};

// Once a deletion ran on a connection, a later one compiles only what it
// compiles once per call: deleting three meetings compiles no more than
// deleting one, so a deletion of thousands does not compile its
// per-meeting statements thousands of times.
TEST_F(Trash, DeletingMoreMeetingsCompilesNoMoreStatements) {
  for (std::string id : {"m1", "m2", "m3", "m4", "m5"}) {
    add({.id = id});
    add_dependents(id);
  }
  CompiledActions compiled(db());
  ASSERT_EQ(delete_meeting_rows(db(), Ids{"m1"}).value(), kDependentRows);
  EXPECT_GT(compiled.take(), 0);  // the first deletion on the connection compiles its statements
  ASSERT_EQ(delete_meeting_rows(db(), Ids{"m2"}).value(), kDependentRows);
  const int one_meeting = compiled.take();
  ASSERT_EQ(delete_meeting_rows(db(), Ids{"m3", "m4", "m5"}).value(), 3 * kDependentRows);
  EXPECT_EQ(compiled.take(), one_meeting);
  EXPECT_EQ(meeting_ids(), Ids{});
}

// A deletion keeps its statements on the connection for the next one: a
// later deletion on it meets the tables as they are then (one dropped since,
// made again since, a trigger added since) and leaves no statement
// half-read behind.
TEST_F(Trash, ALaterDeletionOnTheSameConnectionMeetsTheTablesAsTheyAreThen) {
  for (std::string id : {"m1", "m2", "m3", "m4"}) {
    add({.id = id});
    add_dependents(id);
  }
  ASSERT_EQ(delete_meeting_rows(db(), Ids{"m1"}).value(), kDependentRows);
  const std::string tags_table = scalar(db(), "SELECT sql FROM sqlite_master WHERE name = 'meeting_tags'");
  exec(db(), "DROP TABLE meeting_tags");
  EXPECT_EQ(delete_meeting_rows(db(), Ids{"m2"}).value(), kDependentRows - 1);
  exec(db(), tags_table);
  exec(db(), "INSERT INTO meeting_tags (meeting_id, tag_id, created_at) VALUES ('m3', 't1', 't')");
  EXPECT_EQ(delete_meeting_rows(db(), Ids{"m3"}).value(), kDependentRows);
  exec(db(), "CREATE TRIGGER keep_notes BEFORE DELETE ON notes BEGIN SELECT RAISE(ABORT, 'notes are kept'); END");
  EXPECT_EQ(delete_meeting_rows(db(), Ids{"m4"}).error(), "Failed to delete from notes: notes are kept");
  EXPECT_EQ(meeting_ids(), Ids{"m4"});
  EXPECT_EQ(dependents_of("m4"), kDependentRows - 1);  // its tags row went with the table
  EXPECT_EQ(quil::testing::busy_statements(db()), Ids{});
}

TEST_F(Trash, RowDeletionInsideAnOpenTransactionIsRefused) {
  add({.id = "m1"});
  exec(db(), "BEGIN");
  EXPECT_EQ(delete_meeting_rows(db(), Ids{"m1"}).error(),
            "Failed to start delete transaction: cannot start a transaction within a transaction");
  exec(db(), "ROLLBACK");
  EXPECT_EQ(meeting_ids(), Ids{"m1"});
}

// A meeting with everything the deletion removes: rows, audio, video files
// and sidecars, optionally an uploaded video.
class PermanentDelete : public Trash {
 protected:
  void SetUp() override {
    Trash::SetUp();
    fake_.on("DELETE", "/object", quil::testing::FakeResponse{.status = 200});
  }
  void add_full(const std::string& id, bool with_audio, bool uploaded) {
    add({.id = id, .audio_path = with_audio ? std::optional(app_.audio_file(id)) : std::nullopt,
         .r2_video_key = uploaded ? std::optional("videos/" + id + ".mp4") : std::nullopt,
         .deleted_at = "2025-01-05T10:00:00+00:00"});
    add_dependents(id);
    for (std::string suffix : {".mp4", ".video-only.mp4", ".video-offset.txt", ".ocr-names.jsonl",
                               ".screen-text.jsonl", ".video-stats.txt"}) {
      write_file(app_.video_dir() / (id + suffix));
    }
  }
  size_t files_of(const std::string& id) {
    size_t count = present(app_.recordings_dir() / (id + ".wav")) ? 1 : 0;
    for (const auto& entry : fs::directory_iterator(app_.video_dir())) {
      if (entry.path().filename().string().starts_with(id + ".")) ++count;
    }
    return count;
  }
  Ids cloud_deletions() {
    Ids ids;
    for (const auto& request : fake_.requests()) ids.push_back(json::parse(request.body)["meeting_id"]);
    return ids;
  }
  CommandResult permanently_delete(const Ids& ids) {
    return cmd::permanently_delete_meetings(state(), app_.folders(), cloud_, ids);
  }

  quil::testing::FakeHttpServer fake_;
  screen_recorder::VideoCloud cloud_{.access_token = [] { return std::optional<std::string>("token"); },
                                     .base_url = fake_.url()};
  quil::testing::TempDir elsewhere_;
};

TEST_F(PermanentDelete, RemovesRowsThenFilesThenUploadedVideos) {
  enable_sync();
  add_full("m1", /*with_audio=*/true, /*uploaded=*/true);
  add_full("no-audio", false, false);
  add_full("m3", true, true);
  add_full("keep", true, true);
  const quil::testing::HeldOpen m1_audio(app_.recordings_dir() / "m1.wav");
  // The speaker-dominance sidecar beside each recording goes with it.
  write_file(app_.recordings_dir() / "m1.spkdom.json", "{}");
  write_file(app_.recordings_dir() / "keep.spkdom.json", "{}");
  const Ids queue_before = column(db(), "SELECT id || data FROM sync_queue ORDER BY id");
  LogCapture log("quil::db");

  auto answer = permanently_delete(Ids{"m3", "no-audio", "m1"});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, nullptr);
  EXPECT_EQ(meeting_ids(), Ids{"keep"});
  for (std::string id : {"m3", "no-audio", "m1"}) {
    EXPECT_EQ(dependents_of(id), 0) << id;
    EXPECT_EQ(files_of(id), 0u) << id;
  }
  EXPECT_EQ(dependents_of("keep"), kDependentRows);
  EXPECT_EQ(files_of("keep"), 7u);
  EXPECT_EQ(m1_audio.content(), std::string(std::string_view("RIFFm1WAVE").size(), '\0'));  // overwritten
  EXPECT_FALSE(present(app_.recordings_dir() / "m1.spkdom.json"));
  EXPECT_TRUE(present(app_.recordings_dir() / "keep.spkdom.json"));
  EXPECT_EQ(cloud_deletions(), (Ids{"m3", "m1"}));
  EXPECT_EQ(audited_ids(), (Ids{"m3", "no-audio", "m1"}));
  EXPECT_TRUE(log.contains(fmt::format("info permanently deleted 3 trashed meeting(s) ({} child rows removed)\n",
                                       3 * kDependentRows)))
      << log.text();
  // The other devices hear of each deletion as the status "deleted".
  EXPECT_EQ(column(db(), "SELECT id FROM sync_queue WHERE json_extract(data, '$.status') = 'deleted' ORDER BY id"),
            (Ids{"meetings:m1", "meetings:m3", "meetings:no-audio"}));
  Ids others_before;
  for (const std::string& row : queue_before) {
    if (!row.starts_with("meetings:m1") && !row.starts_with("meetings:m3") && !row.starts_with("meetings:no-audio")) {
      others_before.push_back(row);
    }
  }
  EXPECT_EQ(column(db(), "SELECT id || data FROM sync_queue WHERE id NOT IN ('meetings:m1', 'meetings:m3', "
                         "'meetings:no-audio') ORDER BY id"),
            others_before);
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM pending_media_removals"), "0");  // every removal finished
}

// A recording whose save failed left only the raw spools its recovery
// would rebuild it from: they are the meeting's audio and go with it.
TEST_F(PermanentDelete, TheSpoolsOfARecordingWhoseSaveFailedGoWithTheMeeting) {
  for (std::string id : {"unsaved", "keep"}) {
    add({.id = id, .status = "error", .deleted_at = "2025-01-05T10:00:00+00:00"});
    for (std::string suffix : {".mic.spool", ".system.spool", ".headtrim"}) {
      write_file(app_.recordings_dir() / (id + suffix), "spoken words");
    }
  }
  const quil::testing::HeldOpen spool(app_.recordings_dir() / "unsaved.mic.spool");
  ASSERT_TRUE(permanently_delete(Ids{"unsaved"}));
  EXPECT_EQ(meeting_ids(), Ids{"keep"});
  for (std::string suffix : {".mic.spool", ".system.spool", ".headtrim"}) {
    EXPECT_FALSE(present(app_.recordings_dir() / ("unsaved" + suffix))) << suffix;
    EXPECT_TRUE(present(app_.recordings_dir() / ("keep" + suffix))) << suffix;
  }
  EXPECT_EQ(spool.content(), std::string(std::string_view("spoken words").size(), '\0'));  // overwritten
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM pending_media_removals"), "0");
}

// A stored id that names a path through another folder reaches no file:
// the spools of the meeting it points at stay.
TEST_F(PermanentDelete, AnIdThatIsAPathReachesNoOtherMeetingsSpools) {
  fs::create_directories(app_.recordings_dir() / "video");
  add({.id = "keep", .status = "error"});
  for (std::string suffix : {".mic.spool", ".system.spool", ".headtrim"}) {
    write_file(app_.recordings_dir() / ("keep" + suffix), "spoken words");
  }
  add({.id = "video/../keep", .status = "error", .deleted_at = "2025-01-05T10:00:00+00:00"});
  ASSERT_TRUE(permanently_delete(Ids{"video/../keep"}));
  EXPECT_EQ(meeting_ids(), Ids{"keep"});
  for (std::string suffix : {".mic.spool", ".system.spool", ".headtrim"}) {
    EXPECT_EQ(read_file(app_.recordings_dir() / ("keep" + suffix)), "spoken words") << suffix;
  }
}

TEST_F(PermanentDelete, AFailedRowDeletionKeepsTheMeetingAndItsRecording) {
  add_full("m1", true, true);
  const std::string audio = read_file(app_.recordings_dir() / "m1.wav");
  exec(db(), "CREATE TRIGGER keep_row BEFORE DELETE ON meetings BEGIN SELECT RAISE(ABORT, 'meetings are kept'); END");
  EXPECT_EQ(permanently_delete(Ids{"m1"}).error().text(), "Failed to delete meeting row: meetings are kept");
  EXPECT_EQ(meeting_ids(), Ids{"m1"});
  EXPECT_EQ(dependents_of("m1"), kDependentRows);
  EXPECT_EQ(read_file(app_.recordings_dir() / "m1.wav"), audio);
  EXPECT_EQ(files_of("m1"), 7u);
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(PermanentDelete, ARecordingLinkedFromElsewhereIsNotFollowed) {
  const fs::path own = write_file(elsewhere_.path() / "own.wav", "the user's own recording");
  const fs::path link = app_.recordings_dir() / "m1.wav";
  fs::create_symlink(own, link);
  add({.id = "m1", .audio_path = link.string()});
  add({.id = "m2", .audio_path = own.string()});
  ASSERT_TRUE(permanently_delete(Ids{"m1", "m2"}));
  EXPECT_TRUE(meeting_ids().empty());
  EXPECT_EQ(read_file(own), "the user's own recording");
}

TEST_F(PermanentDelete, AFailedAuditWriteIsOnlyLogged) {
  add_full("m1", true, false);
  add({.id = "m2"});
  exec(db(), "DROP TABLE audit_log");
  LogCapture log("quil::db");
  ASSERT_TRUE(permanently_delete(Ids{"m1"}));
  EXPECT_EQ(meeting_ids(), Ids{"m2"});
  EXPECT_EQ(files_of("m1"), 0u);
  ASSERT_TRUE(cmd::delete_meeting(state(), "m2"));
  EXPECT_NE(deleted_at("m2"), "<null>");
  const std::string missing = "failed to insert audit event: no such table: audit_log";
  EXPECT_TRUE(log.contains("warning audit log failed for permanent delete: " + missing + "\n")) << log.text();
  EXPECT_TRUE(log.contains("warning audit log failed for meeting delete: " + missing + "\n")) << log.text();
}

TEST_F(PermanentDelete, ABareMeetingStillGoesAndTheLogCountsRowsNotMeetings) {
  add({.id = "bare"});
  LogCapture log("quil::db");
  ASSERT_TRUE(permanently_delete(Ids{"bare", "ghost"}));
  EXPECT_TRUE(meeting_ids().empty());
  EXPECT_TRUE(log.contains("info permanently deleted 2 trashed meeting(s) (0 child rows removed)\n")) << log.text();
}

TEST_F(PermanentDelete, NobodySignedInDeletesLocallyOnly) {
  add_full("m1", true, true);
  ASSERT_TRUE(cmd::permanently_delete_meetings(state(), app_.folders(), screen_recorder::VideoCloud{}, Ids{"m1"}));
  EXPECT_TRUE(meeting_ids().empty());
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(Trash, BrokenLockAnswersTheLockError) {
  quil::testing::break_lock(state());
  const std::vector<std::function<CommandResult()>> commands = {
      [&] { return cmd::delete_meeting(state(), "m1"); },
      [&] { return cmd::delete_meetings(state(), Ids{"m1"}); },
      [&] { return cmd::list_deleted_meetings(state()); },
      [&] { return cmd::restore_meetings(state(), Ids{"m1"}); },
      [&] { return cmd::permanently_delete_meetings(state(), app_.folders(), {}, Ids{"m1"}); },
  };
  for (const auto& command : commands) EXPECT_EQ(command().error().text(), kBrokenLock);
}

}  // namespace
}  // namespace quil::library
