// A meeting's own failure (its processing, its notes) is kept with the kind
// of error it was, so the page says it in Japanese by kind; a store written
// before failures had kinds opens with its rows intact and reads them
// without one.
#include "meetings/meeting_failures.hpp"

#include <gtest/gtest.h>

#include "app/store.hpp"
#include "db/db.hpp"
#include "support/meeting_rows.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::meetings {
namespace {

TEST(MeetingFailures, AFailureIsKeptWithItsKindAndANewOneReplacesItKindAndAll) {
  quil::testing::TempDir dir;
  auto conn = quil::testing::open_store(dir.path());
  quil::testing::insert_meeting_row(conn, {.id = "m1", .status = "error", .title = "定例"});
  record_failure(conn, "m1", kStageProcessing, "unauthorized", "ElevenLabs API key rejected", ErrorKind::KeyRefused);
  auto read = get_failure(conn, "m1");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->kind, "key_refused");
  EXPECT_EQ((*read)->code, "unauthorized");
  EXPECT_EQ(to_json(**read).at("kind"), "key_refused");

  record_failure(conn, "m1", kStageNotes, "notes_failed", "OpenAI API error: HTTP 503", ErrorKind::ServiceDown);
  read = get_failure(conn, "m1");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->stage, kStageNotes);
  EXPECT_EQ((*read)->kind, "service_down");
  EXPECT_EQ((*read)->message, "OpenAI API error: HTTP 503");
}

TEST(MeetingFailures, AStoreFromBeforeKindsKeepsItsFailuresAndReadsThemWithoutOne) {
  quil::testing::TempDir old;
  {
    auto conn = db::Connection::open((old.path() / db::kDbFileName).string());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec_batch(R"(
      CREATE TABLE users (id TEXT PRIMARY KEY, email TEXT NOT NULL, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);
      CREATE TABLE meetings (id TEXT PRIMARY KEY, user_id TEXT REFERENCES users(id), title TEXT, date TIMESTAMP,
        duration_sec INTEGER, audio_path TEXT, status TEXT DEFAULT 'recording',
        created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);
      CREATE TABLE segments (id INTEGER PRIMARY KEY AUTOINCREMENT, meeting_id TEXT REFERENCES meetings(id),
        speaker TEXT, start_sec REAL, end_sec REAL, text TEXT);
      CREATE TABLE notes (id TEXT PRIMARY KEY, meeting_id TEXT REFERENCES meetings(id), model TEXT, summary TEXT,
        decisions TEXT, action_items TEXT, key_numbers TEXT, suggestions TEXT, entities TEXT, raw_json TEXT,
        created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);
      CREATE TABLE meeting_failures (
        meeting_id TEXT PRIMARY KEY REFERENCES meetings(id) ON DELETE CASCADE,
        stage TEXT NOT NULL CHECK (stage IN ('processing', 'notes')),
        code TEXT NOT NULL, message TEXT NOT NULL, failed_at TEXT NOT NULL);
      INSERT INTO meetings (id, title, status) VALUES ('m-old', '昔の定例', 'error'), ('m-notes', '昔の週次', 'ready');
      INSERT INTO meeting_failures VALUES
        ('m-old', 'processing', 'network', 'HTTP request failed: Could not resolve host', '2025-01-01T00:00:00+00:00'),
        ('m-notes', 'notes', 'notes_failed', 'OpenAI API error: HTTP 401 Unauthorized', '2025-01-02T00:00:00+00:00');
    )"));
  }
  auto reopened = app::open_store(old.path());
  ASSERT_TRUE(reopened) << reopened.error().message();
  struct Case {
    const char* meeting;
    const char* stage;
    const char* message;
  };
  for (const Case& c : {Case{"m-old", kStageProcessing, "HTTP request failed: Could not resolve host"},
                        Case{"m-notes", kStageNotes, "OpenAI API error: HTTP 401 Unauthorized"}}) {
    SCOPED_TRACE(c.meeting);
    auto read = get_failure(*reopened, c.meeting);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->stage, c.stage);
    EXPECT_EQ((*read)->message, c.message);
    EXPECT_EQ((*read)->kind, "");
    EXPECT_TRUE(to_json(**read).at("kind").is_null());
  }
  // The next failure of an old meeting keeps its kind in the new column.
  record_failure(*reopened, "m-old", kStageProcessing, "network", "HTTP request failed: timeout", ErrorKind::Network);
  auto read = get_failure(*reopened, "m-old");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->kind, "network");
}

}  // namespace
}  // namespace quil::meetings
