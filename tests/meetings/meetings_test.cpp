#include "meetings/meetings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>

#include "app/store.hpp"
#include "db/change_journal.hpp"
#include "support/log_capture.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

namespace quil::meetings {
namespace {

using nlohmann::json;
using quil::testing::column;
using quil::testing::exec;
using quil::testing::scalar;

class Meetings : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("QUIL_DEVICE_SYNC");
    auto opened = app::open_store(dir_.path());
    ASSERT_TRUE(opened) << opened.error().message();
    conn_ = std::move(*opened);
  }
  void enable_sync() {
    exec(conn_, "INSERT INTO preferences (key, value) VALUES ('device_sync_enabled', 'true')");
  }
  std::string queue_count() { return scalar(conn_, "SELECT COUNT(*) FROM sync_queue"); }
  json queue_data(std::string_view id) {
    return json::parse(scalar(conn_, fmt::format("SELECT data FROM sync_queue WHERE id = '{}'", id)));
  }
  std::string queue_op(std::string_view id) {
    return scalar(conn_, fmt::format("SELECT operation FROM sync_queue WHERE id = '{}'", id));
  }
  // A meeting row written directly, so no change is queued.
  void add_row(std::string_view id, std::string_view status, std::string_view age_sql = "'now'") {
    exec(conn_, fmt::format("INSERT INTO meetings (id, status, created_at) VALUES ('{}', '{}', datetime({}))", id,
                            status, age_sql));
  }
  std::string write_file(std::string_view name) {
    auto path = dir_.path() / name;
    std::ofstream(path) << "RIFF";
    return path.string();
  }

  quil::testing::TempDir dir_;
  db::Connection conn_;
};

Meeting full_meeting() {
  return Meeting{"m1", std::nullopt, "週次定例", "2025-03-01T09:00:00+00:00", 3600, "/rec/m1.wav",
                 "recording", "2025-03-01T09:00:01+00:00", "田中, 佐藤"};
}

TEST_F(Meetings, InsertedMeetingReadsBackWithTheColumnDefaults) {
  ASSERT_EQ(insert_meeting(conn_, full_meeting()).value(), "m1");
  auto read = get_meeting(conn_, "m1");
  ASSERT_TRUE(read) << read.error().message();
  Meeting expected = full_meeting();
  expected.created_at = scalar(conn_, "SELECT created_at FROM meetings");  // the column default, not the record's
  EXPECT_EQ(*read, expected);
  EXPECT_EQ(expected.created_at.size(), 19u) << expected.created_at;  // SQLite's "YYYY-MM-DD HH:MM:SS"
  // NULL while this device's id is unset.
  EXPECT_EQ(scalar(conn_, "SELECT version || '/' || COALESCE(device_id, '<null>') FROM meetings"), "1/<null>");
  EXPECT_TRUE(util::parse_rfc3339(scalar(conn_, "SELECT updated_at FROM meetings")));
}

// The device id is the writing connection's.
TEST_F(Meetings, WritesStampThisDevicesIdOnceItIsSet) {
  conn_.set_device_id("device-A");
  ASSERT_TRUE(insert_meeting(conn_, full_meeting()));
  EXPECT_EQ(scalar(conn_, "SELECT device_id FROM meetings"), "device-A");
  exec(conn_, "UPDATE meetings SET device_id = NULL");
  ASSERT_TRUE(update_meeting_title(conn_, "m1", "x"));
  EXPECT_EQ(scalar(conn_, "SELECT device_id FROM meetings"), "device-A");
}

TEST_F(Meetings, JsonFormHasEveryFieldInOrderWithNulls) {
  Meeting sparse{"m2", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "ready",
                 "2025-03-01 09:00:00", std::nullopt};
  EXPECT_EQ(compact_json(to_json(sparse)),
            R"({"id":"m2","user_id":null,"title":null,"date":null,"duration_sec":null,"audio_path":null,)"
            R"("status":"ready","created_at":"2025-03-01 09:00:00","participants":null})");
  db::DbState state(std::move(conn_));
  {
    auto held = state.lock();
    ASSERT_TRUE(insert_meeting(**held, full_meeting()));
    exec(**held, "UPDATE meetings SET created_at = '2025-03-01 09:00:02'");
  }
  auto answer = cmd::get_meeting(state, "m1");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(compact_json(*answer),
            R"({"id":"m1","user_id":null,"title":"週次定例","date":"2025-03-01T09:00:00+00:00","duration_sec":3600,)"
            R"("audio_path":"/rec/m1.wav","status":"recording","created_at":"2025-03-01 09:00:02",)"
            R"("participants":"田中, 佐藤"})");
}

TEST_F(Meetings, InsertQueuesTheRecordWithoutItsAudioPath) {
  enable_sync();
  ASSERT_TRUE(insert_meeting(conn_, full_meeting()));
  EXPECT_EQ(queue_op("meetings:m1"), "insert");
  json data = queue_data("meetings:m1");
  EXPECT_FALSE(data.contains("audio_path"));
  EXPECT_EQ(data["id"], "m1");
  EXPECT_TRUE(data["user_id"].is_null());
  EXPECT_EQ(data["title"], "週次定例");
  EXPECT_EQ(data["date"], "2025-03-01T09:00:00+00:00");
  EXPECT_EQ(data["duration_sec"], 3600);
  EXPECT_EQ(data["status"], "recording");
  EXPECT_EQ(data["participants"], "田中, 佐藤");
  EXPECT_EQ(data["created_at"], "2025-03-01T09:00:01+00:00");  // the record's own text
  EXPECT_TRUE(data.contains("updated_at"));
}

TEST_F(Meetings, FailedInsertQueuesNothing) {
  enable_sync();
  ASSERT_TRUE(insert_meeting(conn_, full_meeting()));
  Meeting again = full_meeting();
  again.title = "上書き";
  auto duplicate = insert_meeting(conn_, again);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().message(), "UNIQUE constraint failed: meetings.id");
  EXPECT_EQ(queue_data("meetings:m1")["title"], "週次定例");

  Meeting orphan = full_meeting();
  orphan.id = "m2";
  orphan.user_id = "nobody";
  auto refused = insert_meeting(conn_, orphan);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(queue_count(), "1");
}

TEST_F(Meetings, FailedEnqueueIsLoggedAndTheWritesStand) {
  enable_sync();
  exec(conn_, "DROP TABLE sync_queue");
  quil::testing::LogCapture log;
  ASSERT_TRUE(insert_meeting(conn_, full_meeting()));
  ASSERT_TRUE(update_meeting_title(conn_, "m1", "改題"));
  EXPECT_EQ(scalar(conn_, "SELECT title FROM meetings"), "改題");
  EXPECT_NE(log.text().find("device sync enqueue (insert_meeting) failed: enqueue_change lookup failed: "
                            "no such table: sync_queue"),
            std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("device sync enqueue (update_meeting_title) failed: enqueue_change lookup failed: "
                            "no such table: sync_queue"),
            std::string::npos)
      << log.text();
}

TEST_F(Meetings, UnknownIdIsTheNoRowError) {
  auto read = get_meeting(conn_, "missing");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, db::DbError::Kind::NoRows);
  EXPECT_EQ(read.error().message(), "Query returned no rows");
  db::DbState state(std::move(conn_));
  EXPECT_EQ(cmd::get_meeting(state, "missing").error().text(), "Meeting not found: Query returned no rows");
}

TEST_F(Meetings, NullStatusOrCreatedAtIsATypeError) {
  exec(conn_, "INSERT INTO meetings (id, status) VALUES ('a', NULL)");
  auto read = get_meeting(conn_, "a");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, db::DbError::Kind::ColumnType);
  EXPECT_EQ(read.error().message(), "Invalid column type Null at index: 6, name: status");
  exec(conn_, "UPDATE meetings SET status = 'ready', created_at = NULL");
  EXPECT_EQ(get_meeting(conn_, "a").error().message(), "Invalid column type Null at index: 7, name: created_at");

  add_row("b", "ready");  // one unreadable row fails the whole list
  db::DbState state(std::move(conn_));
  EXPECT_EQ(cmd::get_meetings(state).error().text(),
            "Failed to get meetings: Invalid column type Null at index: 7, name: created_at");
}

TEST_F(Meetings, ListOmitsTheTrashAndPutsTheNewestFirst) {
  add_row("old", "ready", "'now', '-2 days'");
  add_row("new", "ready", "'now'");
  add_row("mid", "error", "'now', '-1 day'");
  add_row("trashed", "ready", "'now', '+1 day'");
  exec(conn_, "UPDATE meetings SET deleted_at = '2025-03-01T00:00:00+00:00' WHERE id = 'trashed'");
  auto list = get_meetings(conn_);
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> ids;
  for (const auto& m : *list) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "mid", "old"}));
  EXPECT_EQ(get_meeting(conn_, "trashed").value().id, "trashed");  // still readable by id
}

// The list a page at a time: limit and offset cut the same newest-first
// order, meetings made in the same second included, so consecutive pages
// neither repeat nor skip one; without them the whole list comes.
TEST_F(Meetings, ListPagesWithLimitAndOffset) {
  add_row("d", "ready", "'now', '-3 days'");
  add_row("c1", "ready", "'now', '-2 days'");
  add_row("c2", "ready", "'now', '-2 days'");  // the same second as c1, inserted later
  add_row("c3", "ready", "'now', '-2 days'");
  add_row("b", "ready", "'now', '-1 day'");
  add_row("trashed", "ready", "'now'");
  exec(conn_, "UPDATE meetings SET deleted_at = '2025-03-01T00:00:00+00:00' WHERE id = 'trashed'");
  struct Case {
    std::optional<int64_t> limit;
    std::optional<int64_t> offset;
    std::vector<std::string> ids;
  } cases[] = {
      {std::nullopt, std::nullopt, {"b", "c3", "c2", "c1", "d"}},
      {2, std::nullopt, {"b", "c3"}},
      {2, 2, {"c2", "c1"}},
      {2, 4, {"d"}},
      {std::nullopt, 3, {"c1", "d"}},
      {0, std::nullopt, {}},
      {-1, 1, {"c3", "c2", "c1", "d"}},  // a negative limit is no limit
      {3, -5, {"b", "c3", "c2"}},        // an offset below 0 skips none
      {10, 5, {}},
  };
  for (const Case& c : cases) {
    auto list = get_meetings(conn_, {.limit = c.limit, .offset = c.offset});
    ASSERT_TRUE(list) << list.error().message();
    std::vector<std::string> ids;
    for (const auto& m : *list) ids.push_back(m.id);
    EXPECT_EQ(ids, c.ids) << "limit " << c.limit.value_or(999) << ", offset " << c.offset.value_or(999);
  }
  db::DbState state(std::move(conn_));
  auto page = cmd::get_meetings(state, {.limit = 1, .offset = 1});
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0]["id"], "c3");
}

TEST_F(Meetings, TitleChangesCountVersionsAndQueueEachTime) {
  enable_sync();
  add_row("m1", "ready");
  ASSERT_TRUE(update_meeting_title(conn_, "m1", "一回目"));
  EXPECT_EQ(queue_op("meetings:m1"), "update");
  EXPECT_EQ(queue_data("meetings:m1")["title"], "一回目");
  exec(conn_, "UPDATE sync_queue SET synced = 1");
  ASSERT_TRUE(update_meeting_title(conn_, "m1", "二回目"));
  EXPECT_EQ(scalar(conn_, "SELECT version || '/' || title FROM meetings"), "3/二回目");
  EXPECT_EQ(scalar(conn_, "SELECT synced FROM sync_queue WHERE id = 'meetings:m1'"), "0");
  EXPECT_EQ(queue_data("meetings:m1")["title"], "二回目");
  EXPECT_TRUE(util::parse_rfc3339(scalar(conn_, "SELECT updated_at FROM meetings")));
}

// A rename of a meeting that is not there must not reach other devices:
// the queued title alone would make them create a meeting.
TEST_F(Meetings, RenamingAnUnknownMeetingFailsAndQueuesNothing) {
  enable_sync();
  auto renamed = update_meeting_title(conn_, "ghost", "誰もいない");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().kind, db::DbError::Kind::NoRows);
  EXPECT_EQ(renamed.error().message(), "no meeting ghost");
  EXPECT_EQ(queue_count(), "0");
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM meetings"), "0");

  db::DbState state(std::move(conn_));
  quil::testing::LogCapture log;
  EXPECT_EQ(cmd::update_meeting_title_cmd(state, "ghost", "誰もいない").error().text(),
            "Failed to update title: no meeting ghost");
  EXPECT_FALSE(log.contains("updated title")) << log.text();
  EXPECT_EQ(scalar(**state.lock(), "SELECT COUNT(*) FROM sync_queue"), "0");
}

TEST_F(Meetings, StatusChangeTouchesOnlyWhatItIsGiven) {
  enable_sync();
  struct Case {
    std::optional<int64_t> duration;
    std::optional<std::string> path;
    const char* expected;  // status|duration_sec|audio_path
  } cases[] = {
      {std::nullopt, std::nullopt, "ready|60|/a.wav"},
      {90, std::nullopt, "ready|90|/a.wav"},
      {std::nullopt, "/b.wav", "ready|60|/b.wav"},
      {0, "", "ready|0|"},
  };
  auto others = [&] {
    return scalar(conn_, "SELECT title || '|' || updated_at || '|' || version || '|' || created_at FROM meetings");
  };
  for (const auto& c : cases) {
    exec(conn_, "DELETE FROM meetings; INSERT INTO meetings (id, title, status, duration_sec, audio_path, "
                "updated_at) VALUES ('m1', 't', 'processing', 60, '/a.wav', '2025-01-01T00:00:00+00:00')");
    std::string before = others();
    ASSERT_TRUE(update_meeting_status(conn_, "m1", "ready", c.duration, c.path));
    EXPECT_EQ(scalar(conn_, "SELECT status || '|' || duration_sec || '|' || audio_path FROM meetings"), c.expected);
    EXPECT_EQ(others(), before);
  }
  // Other devices follow the status (and a given duration); an unknown
  // meeting queues nothing.
  EXPECT_EQ(scalar(conn_, "SELECT operation || json_extract(data, '$.status') || COALESCE(json_extract(data, "
                          "'$.duration_sec'), '-') FROM sync_queue"),
            "updateready0");
  exec(conn_, "DELETE FROM sync_queue");
  ASSERT_TRUE(update_meeting_status(conn_, "ghost", "error", std::nullopt, std::nullopt));
  EXPECT_EQ(queue_count(), "0");
}

TEST_F(Meetings, StaleProcessingMeetingsBecomeErrors) {
  add_row("stale", "processing", "'now', '-241 minutes'");
  add_row("fresh", "processing", "'now', '-239 minutes'");
  add_row("stale_ready", "ready", "'now', '-1 day'");
  add_row("stale_trashed", "processing", "'now', '-1 day'");
  exec(conn_, "UPDATE meetings SET deleted_at = '2025-03-01T00:00:00+00:00' WHERE id = 'stale_trashed'");
  // Rows pulled by device sync carry RFC 3339 text.
  exec(conn_, "INSERT INTO meetings (id, status, created_at) VALUES ('synced', 'processing', "
              "'2020-01-01T09:00:00+09:00')");
  // A stale meeting whose recording exists in the recordings folder can
  // still be processed; one whose named recording is gone cannot, nor one
  // whose recording lies outside the folders the pipeline reads from.
  const recordings::RecordingFolders folders(dir_.path());
  std::filesystem::create_directories(folders.recordings_dir());
  add_row("stale_with_audio", "processing", "'now', '-1 day'");
  add_row("stale_audio_gone", "processing", "'now', '-1 day'");
  add_row("stale_audio_outside", "processing", "'now', '-1 day'");
  exec(conn_, fmt::format("UPDATE meetings SET audio_path = '{}' WHERE id = 'stale_with_audio'",
                          write_file("recordings/kept.wav")));
  exec(conn_, fmt::format("UPDATE meetings SET audio_path = '{}' WHERE id = 'stale_audio_gone'",
                          (folders.recordings_dir() / "gone.wav").string()));
  exec(conn_, fmt::format("UPDATE meetings SET audio_path = '{}' WHERE id = 'stale_audio_outside'",
                          write_file("elsewhere.wav")));
  quil::testing::LogCapture log;
  EXPECT_EQ(fix_stale_processing_meetings(conn_, 240, folders).value(), 4);
  EXPECT_EQ(column(conn_, "SELECT id || ':' || status FROM meetings ORDER BY id"),
            (std::vector<std::string>{"fresh:processing", "stale:error", "stale_audio_gone:error",
                                      "stale_audio_outside:error", "stale_ready:ready", "stale_trashed:processing",
                                      "stale_with_audio:processing", "synced:error"}));
  EXPECT_TRUE(log.contains("meeting stale_audio_outside left processing: its recording cannot be processed "
                           "(outside the recordings folders); marking it error"));
  EXPECT_EQ(fix_stale_processing_meetings(conn_, 240, folders).value(), 0);
}

TEST_F(Meetings, ReadyMeetingsWithTranscriptButNoNotesAreListed) {
  for (auto id : {"wanted", "no_segments", "has_notes", "processing", "trashed"}) {
    add_row(id, std::string_view(id) == "processing" ? "processing" : "ready");
  }
  exec(conn_, R"(
    INSERT INTO segments (meeting_id, text) VALUES ('wanted', 'a'), ('has_notes', 'b'), ('processing', 'c'),
      ('trashed', 'd');
    INSERT INTO notes (id, meeting_id, summary) VALUES ('n1', 'has_notes', 's');
    UPDATE meetings SET deleted_at = '2025-03-01T00:00:00+00:00' WHERE id = 'trashed';
  )");
  EXPECT_EQ(get_ready_meetings_without_notes(conn_).value(), (std::vector<std::string>{"wanted"}));
}

TEST_F(Meetings, ProcessingMeetingsAreListedOnlyWhileTheirAudioExists) {
  std::string kept = write_file("kept.wav");
  std::string trashed = write_file("trashed.wav");
  std::string ready = write_file("ready.wav");
  exec(conn_, fmt::format(R"(
    INSERT INTO meetings (id, status, audio_path) VALUES ('kept', 'processing', '{}'),
      ('gone', 'processing', '{}'), ('no_path', 'processing', NULL), ('trashed', 'processing', '{}'),
      ('ready', 'ready', '{}');
    UPDATE meetings SET deleted_at = '2025-03-01T00:00:00+00:00' WHERE id = 'trashed';
  )", kept, (dir_.path() / "deleted.wav").string(), trashed, ready));
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(get_processing_meetings_with_audio(conn_).value(), (std::vector<Pair>{{"kept", kept}}));
}

TEST_F(Meetings, AudioPathIsAnsweredOnlyWhileTheFileExists) {
  std::string path = write_file("m1.wav");
  exec(conn_, fmt::format("INSERT INTO meetings (id, audio_path) VALUES ('m1', '{}'), ('m2', NULL)", path));
  db::DbState state(std::move(conn_));
  EXPECT_EQ(cmd::get_meeting_audio_path(state, "m1").value(), path);
  std::filesystem::remove(path);
  EXPECT_TRUE(cmd::get_meeting_audio_path(state, "m1").value().is_null());
  EXPECT_TRUE(cmd::get_meeting_audio_path(state, "m2").value().is_null());
  EXPECT_EQ(cmd::get_meeting_audio_path(state, "missing").error().text(), "DB error: Query returned no rows");
}

TEST_F(Meetings, UserNotesAreKeptAsGivenAndStayLocal) {
  enable_sync();
  exec(conn_, "INSERT INTO meetings (id, updated_at) VALUES ('m1', 'before')");
  db::DbState state(std::move(conn_));
  EXPECT_TRUE(cmd::get_user_notes(state, "m1").value().is_null());
  for (std::string_view memo : {"予算は来週確認\n担当: 田中", ""}) {
    ASSERT_TRUE(cmd::set_user_notes(state, "m1", memo).value().is_null());
    EXPECT_EQ(cmd::get_user_notes(state, "m1").value(), memo);  // "" stays "", not null
  }
  EXPECT_TRUE(cmd::set_user_notes(state, "ghost", "x").value().is_null());
  EXPECT_EQ(cmd::get_user_notes(state, "ghost").error().text(), "Failed to read user notes: Query returned no rows");
  auto held = state.lock();
  EXPECT_EQ(scalar(**held, "SELECT updated_at FROM meetings"), "before");
  EXPECT_EQ(scalar(**held, "SELECT COUNT(*) FROM sync_queue"), "0");
}

TEST_F(Meetings, TitleCommandLogsTheChangeAndAnswersNull) {
  add_row("m1", "ready");
  db::DbState state(std::move(conn_));
  quil::testing::LogCapture log;
  auto answer = cmd::update_meeting_title_cmd(state, "m1", "新タイトル");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  EXPECT_NE(log.text().find("updated title for meeting m1: 新タイトル"), std::string::npos) << log.text();
}

TEST_F(Meetings, CommandsPrefixStoreFailures) {
  add_row("m1", "ready");
  exec(conn_, "CREATE TRIGGER frozen BEFORE UPDATE ON meetings BEGIN SELECT RAISE(ABORT, 'meetings are frozen'); "
              "END");
  db::DbState state(std::move(conn_));
  EXPECT_EQ(cmd::update_meeting_title_cmd(state, "m1", "x").error().text(), "Failed to update title: meetings are frozen");
  EXPECT_EQ(cmd::set_user_notes(state, "m1", "x").error().text(), "Failed to update user notes: meetings are frozen");
}

TEST_F(Meetings, BrokenLockAnswersTheLockErrorEverywhere) {
  db::DbState state(std::move(conn_));
  try {
    auto held = state.lock();
    throw std::runtime_error("crash inside a store operation");
  } catch (const std::runtime_error&) {
  }
  const std::vector<std::function<CommandResult()>> commands = {
      [&] { return cmd::get_meeting(state, "m1"); },
      [&] { return cmd::get_meetings(state); },
      [&] { return cmd::update_meeting_title_cmd(state, "m1", "t"); },
      [&] { return cmd::get_user_notes(state, "m1"); },
      [&] { return cmd::set_user_notes(state, "m1", "n"); },
      [&] { return cmd::get_meeting_audio_path(state, "m1"); },
  };
  for (const auto& command : commands) {
    EXPECT_EQ(command().error().text(), "Lock error: poisoned lock: another task failed inside");
  }
}

}  // namespace
}  // namespace quil::meetings
