// What the meeting records announce: one event per change, with the meeting
// as it now is, to every listener whatever another one does.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "db/field_cipher.hpp"
#include "library/trash.hpp"
#include "meetings/meetings.hpp"
#include "meetings/notes_store.hpp"
#include "meetings/record_events.hpp"
#include "meetings/segments.hpp"
#include "notes_fixture.hpp"
#include "security/encryption.hpp"
#include "support/log_capture.hpp"

namespace quil::meetings {
namespace {

using quil::testing::scalar;
using quil::testing::TempDir;

// What a listener saw of one event, copied out of it.
struct SeenRecordEvent {
  RecordChange change;
  std::string meeting_id;
  NotesOrigin origin;
  bool exists;
  std::string title;
  std::string status;
  bool in_trash;
  std::string notes_summary;
  std::string record_summary;  // of the whole record, when the event carries it
  std::string edited_field;
};

// A listener on the process's bus for the life of the test.
class RecordedEvents {
 public:
  RecordedEvents() {
    id_ = record_events().subscribe("recorder", [this](const RecordEvent& e) -> std::expected<void, std::string> {
      seen.push_back({e.change, e.meeting_id, e.origin, e.view.exists, e.view.title.value_or("<none>"), e.view.status,
                      e.view.in_trash(), e.view.notes_summary, e.view.notes ? e.view.notes->summary : "<none>",
                      e.edited_field});
      return {};
    });
  }
  ~RecordedEvents() { record_events().unsubscribe(id_); }
  std::vector<SeenRecordEvent> seen;

 private:
  uint64_t id_;
};

class RecordEventsTest : public ::testing::Test {
 protected:
  TempDir dir_;
  db::Connection conn_ = open_notes_store(dir_);
};

TEST_F(RecordEventsTest, EachChangeIsAnnouncedOnceWithTheMeetingAsItNowIs) {
  const std::vector<std::string> m1 = {"m1"};
  struct Case {
    std::string_view name;
    std::function<void(db::Connection&)> write;
    RecordChange change;
    std::string status;
    bool in_trash;
    bool exists;
    std::string record_summary;
  } cases[] = {
      {"notes stored",
       [](db::Connection& c) { ASSERT_TRUE(store_notes(c, "m1", sample_notes(), "claude")); },
       RecordChange::NotesStored, "recording", false, true, sample_notes().summary},
      {"segments replaced",
       [](db::Connection& c) {
         const std::vector<TranscriptSegment> segments{{"話者1", 0.0, 1.0, "こんにちは"}};
         ASSERT_TRUE(insert_segments(c, "m1", segments));
       },
       RecordChange::SegmentsReplaced, "recording", false, true, "<none>"},
      {"meeting ready",
       [](db::Connection& c) { ASSERT_TRUE(update_meeting_status(c, "m1", "ready", 60, std::nullopt)); },
       RecordChange::MeetingReady, "ready", false, true, "<none>"},
      {"trashed", [&](db::Connection& c) { ASSERT_EQ(library::soft_delete_meetings(c, m1), 1); },
       RecordChange::Trashed, "ready", true, true, "<none>"},
      {"restored", [&](db::Connection& c) { ASSERT_EQ(library::restore_meetings(c, m1), 1); },
       RecordChange::Restored, "ready", false, true, "<none>"},
      {"deleted", [&](db::Connection& c) { ASSERT_TRUE(library::delete_meeting_rows(c, m1)); },
       RecordChange::Deleted, "", false, false, "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedEvents events;
    c.write(conn_);
    ASSERT_EQ(events.seen.size(), 1u);
    const SeenRecordEvent& e = events.seen[0];
    EXPECT_EQ(e.change, c.change);
    EXPECT_EQ(change_name(e.change), c.name);
    EXPECT_EQ(e.meeting_id, "m1");
    EXPECT_EQ(e.exists, c.exists);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.in_trash, c.in_trash);
    EXPECT_EQ(e.title, c.exists ? "週次定例" : "<none>");
    EXPECT_EQ(e.notes_summary, c.exists ? sample_notes().summary : "");
    EXPECT_EQ(e.record_summary, c.record_summary);
  }
  // A trash move that changes nothing announces nothing.
  RecordedEvents events;
  ASSERT_EQ(library::restore_meetings(conn_, m1), 0);
  EXPECT_TRUE(events.seen.empty());
}

TEST_F(RecordEventsTest, ANotesEditIsAnnouncedAsAnEditAndTheRecordIsNotRebuilt) {
  ASSERT_TRUE(store_notes(conn_, "m1", sample_notes(), "claude"));
  const std::string tracker_before = scalar(conn_, "SELECT group_concat(task, '/') FROM action_items_tracker");
  db::DbState state(std::move(conn_));
  RecordedEvents events;
  ASSERT_TRUE(update_note_field(state, "m1", "action_items", "新しい仕事"));
  ASSERT_EQ(events.seen.size(), 1u);
  EXPECT_EQ(events.seen[0].change, RecordChange::NotesStored);
  EXPECT_EQ(events.seen[0].origin, NotesOrigin::Edited);
  EXPECT_EQ(events.seen[0].edited_field, "action_items");
  EXPECT_EQ(events.seen[0].record_summary, "<none>");
  // As before: an edit leaves the task list to the user's own changes.
  auto held = state.lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(scalar(**held, "SELECT group_concat(task, '/') FROM action_items_tracker"), tracker_before);
}

TEST_F(RecordEventsTest, AFailingListenerStopsNeitherTheWriteNorTheListenersAfterIt) {
  const uint64_t thrower = record_events().subscribe(
      "thrower", [](const RecordEvent&) -> std::expected<void, std::string> { throw std::runtime_error("boom"); });
  const uint64_t refuser = record_events().subscribe(
      "refuser", [](const RecordEvent&) -> std::expected<void, std::string> { return std::unexpected("no room"); });
  RecordedEvents events;
  quil::testing::LogCapture log;
  auto stored = store_notes(conn_, "m1", sample_notes(), "claude");
  record_events().unsubscribe(thrower);
  record_events().unsubscribe(refuser);

  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(scalar(conn_, "SELECT summary FROM notes WHERE meeting_id = 'm1'"), sample_notes().summary);
  EXPECT_EQ(events.seen.size(), 1u);
  EXPECT_TRUE(log.has("warning [records] listener thrower failed on notes stored of m1: boom")) << log.text();
  EXPECT_TRUE(log.has("warning [records] listener refuser failed on notes stored of m1: no room")) << log.text();
  // The features wired before them still followed the notes.
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM minutes_fts WHERE meeting_id = 'm1'"), "1");
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM action_items_tracker WHERE meeting_id = 'm1'"), "2");
}

TEST_F(RecordEventsTest, TheViewOfAnEncryptedTrashedMeetingIsInClearAndSaysItIsInTheTrash) {
  ASSERT_TRUE(security::migrate_encryption_columns(conn_));
  auto key = db::EncryptionKey::generate();
  ASSERT_TRUE(key);
  conn_.set_field_key(std::make_shared<const db::EncryptionKey>(std::move(*key)));
  ASSERT_EQ(library::soft_delete_meetings(conn_, std::vector<std::string>{"m1"}), 1);
  RecordedEvents events;
  auto stored = store_notes(conn_, "m1", sample_notes(), "claude");
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_EQ(events.seen.size(), 1u);
  EXPECT_TRUE(events.seen[0].in_trash);
  EXPECT_EQ(events.seen[0].notes_summary, sample_notes().summary);
  EXPECT_NE(scalar(conn_, "SELECT summary FROM notes WHERE meeting_id = 'm1'"), sample_notes().summary);
  const MeetingView view = read_meeting_view(conn_, "m1");
  EXPECT_TRUE(view.in_trash());
  EXPECT_TRUE(view.deleted_at.has_value());
  EXPECT_EQ(view.notes_summary, sample_notes().summary);
  // The encrypted summary stays out of the keyword index.
  EXPECT_EQ(scalar(conn_, "SELECT title || '|' || content FROM minutes_fts WHERE meeting_id = 'm1'"), "週次定例|");
}

// A meeting stored without a status or creation time (rows older than
// either column's default) is viewed with them empty and the rest as stored.
TEST_F(RecordEventsTest, TheViewOfAMeetingWithoutStatusOrCreationTimeHasThemEmpty) {
  quil::testing::exec(conn_,
                      "UPDATE meetings SET status = NULL, created_at = NULL, date = '2026-01-05', duration_sec = 90, "
                      "participants = '[\"佐藤\"]' WHERE id = 'm1'");
  const MeetingView view = read_meeting_view(conn_, "m1");
  EXPECT_TRUE(view.exists);
  EXPECT_EQ(view.title, "週次定例");
  EXPECT_EQ(view.status, "");
  EXPECT_EQ(view.created_at, "");
  EXPECT_EQ(view.date, "2026-01-05");
  EXPECT_EQ(view.duration_sec, 90);
  EXPECT_EQ(view.participants, "[\"佐藤\"]");
  EXPECT_FALSE(view.in_trash());
}

}  // namespace
}  // namespace quil::meetings
