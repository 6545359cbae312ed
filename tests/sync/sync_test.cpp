#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "action_items/tracker.hpp"
#include "app/store.hpp"
#include "db/db.hpp"
#include "meetings/notes.hpp"
#include "meetings/notes_store.hpp"
#include "library/trash.hpp"
#include "meetings/meetings.hpp"
#include "meetings/record_events.hpp"
#include "meetings/segments.hpp"
#include "support/pal/fake_secret_store.hpp"
#include "rag/minutes_index.hpp"
#include "support/eventually.hpp"
#include "support/fake_sync_backend.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"
#include "sync/commands.hpp"
#include "sync/crypto.hpp"
#include "util/time.hpp"

namespace quil::sync {
namespace {

using testing::FakeSyncBackend;
using testing::scalar;

constexpr char kUser[] = "user-1";
constexpr char kToken[] = "token-1";

// One installation: its own data folder, store, secret store and device id.
struct Device {
  explicit Device(std::string device) : keys(std::make_shared<pal::FakeSecretStore>(), std::make_shared<security::SecretCache>()) {
    auto opened = app::open_store(dir.path());
    EXPECT_TRUE(opened) << opened.error().message();
    conn.emplace(std::move(*opened));
    conn->set_device_id(device);
    EXPECT_TRUE(action_items::create_action_items_table(*conn));
    EXPECT_TRUE(keys.set_key("supabase_anon_key", "anon"));
    runtime = std::make_shared<SyncRuntime>(keys);
    runtime->data_dir = dir.path();
    runtime->device_id = device;
    runtime->fresh_session = [] { return std::optional<SignedInSession>(SignedInSession{kToken, kUser}); };
  }

  std::expected<SyncReport, std::string> sync() { return run_sync_cycle(*runtime); }

  void make_meeting(const std::string& id, const std::string& title) {
    meetings::Meeting m{.id = id, .title = title, .date = "2026-12-01T09:00:00+00:00", .duration_sec = 60,
                        .status = "recording", .created_at = "2026-12-01T09:00:00+00:00"};
    ASSERT_TRUE(meetings::insert_meeting(*conn, m));
    std::vector<meetings::TranscriptSegment> segments{{"話者1", 0.0, 2.5, "予算は三百万円です"},
                                                      {"話者2", 2.5, 5.0, "来週までに見積もりを出します"}};
    ASSERT_TRUE(meetings::insert_segments(*conn, id, segments));
    meetings::MeetingNotes notes;
    notes.summary = "見積もりの締め切りを決めた";
    notes.open_topics = {"納期"};
    ASSERT_TRUE(meetings::store_notes(*conn, id, notes, "model-x"));
    ASSERT_TRUE(meetings::update_meeting_status(*conn, id, "ready", 61, std::nullopt));
  }

  int64_t pending() { return *SyncQueue(dir.path()).pending_count(); }

  testing::TempDir dir;
  security::KeyManager keys;
  std::optional<db::Connection> conn;
  std::shared_ptr<SyncRuntime> runtime;
};

class SyncTest : public ::testing::Test {
 protected:
  SyncTest() {
    env.set("QUIL_DEVICE_SYNC", "1");
    env.set("QUIL_SUPABASE_BASE_URL", backend.url() + "//");
    backend.add_token(kToken, kUser);
  }
  testing::ScopedEnv env;
  FakeSyncBackend backend;
};

std::string column(db::Connection& conn, const std::string& sql) { return scalar(conn, sql); }

TEST_F(SyncTest, AMeetingMadeOnOneDeviceArrivesWhole) {
  Device first("dev-a"), second("dev-b");
  first.make_meeting("m1", "予算会議");
  auto pushed = first.sync();
  ASSERT_TRUE(pushed) << pushed.error();
  EXPECT_EQ(pushed->pushed, 4u);  // meeting, two segments, notes
  EXPECT_EQ(first.pending(), 0);
  EXPECT_TRUE(first.runtime->last_synced_at());

  auto pulled = second.sync();
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_EQ(pulled->pulled, 4u);
  const std::string meeting_sql = "SELECT title || '|' || status || '|' || duration_sec || '|' || date FROM meetings WHERE id = 'm1'";
  EXPECT_EQ(column(*second.conn, meeting_sql), column(*first.conn, meeting_sql));
  const std::string segments_sql =
      "SELECT group_concat(speaker || ':' || text || ':' || start_sec || ':' || sync_id, '/') FROM "
      "(SELECT * FROM segments WHERE meeting_id = 'm1' ORDER BY start_sec)";
  EXPECT_EQ(column(*second.conn, segments_sql), column(*first.conn, segments_sql));
  const std::string notes_sql = "SELECT summary || '|' || open_topics || '|' || model FROM notes WHERE meeting_id = 'm1'";
  EXPECT_EQ(column(*second.conn, notes_sql), column(*first.conn, notes_sql));
  // Pulled rows are not queued again to go back.
  EXPECT_EQ(second.pending(), 0);

  // An edit on the second device comes back to the first.
  ASSERT_TRUE(meetings::update_meeting_title(*second.conn, "m1", "予算会議（改）"));
  ASSERT_TRUE(second.sync());
  ASSERT_TRUE(first.sync());
  EXPECT_EQ(column(*first.conn, "SELECT title FROM meetings WHERE id = 'm1'"), "予算会議（改）");
}

TEST_F(SyncTest, FiveHundredAndOneRowsWithOneTimeAreAllPulledAndNotReadAgain) {
  Device device("dev-b");
  backend.put_row("meetings", {{"id", "m"}, {"user_id", kUser}, {"status", "ready"}, {"updated_at", "2026-12-01T00:00:00+00:00"}, {"device_id", "dev-a"}});
  for (int i = 0; i < 501; ++i) {
    backend.put_row("segments", {{"sync_id", fmt::format("s{:04}", i)}, {"meeting_id", "m"}, {"user_id", kUser},
                                 {"text", fmt::format("t{}", i)}, {"start_sec", i}, {"end_sec", i + 1},
                                 {"updated_at", "2026-12-01T00:00:00.5+00:00"}, {"device_id", "dev-a"}});
  }
  auto first = device.sync();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->pulled, 502u);
  EXPECT_EQ(column(*device.conn, "SELECT COUNT(*) FROM segments WHERE meeting_id = 'm'"), "501");
  auto again = device.sync();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pulled, 0u);
  // A later row after a watermark holding "+" is still found.
  backend.put_row("segments", {{"sync_id", "s9999"}, {"meeting_id", "m"}, {"user_id", kUser}, {"text", "late"},
                               {"start_sec", 900}, {"end_sec", 901}, {"updated_at", "2026-12-01T00:00:01+00:00"},
                               {"device_id", "dev-a"}});
  auto late = device.sync();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->pulled, 1u);
  bool saw_encoded_plus = false;
  for (const auto& request : backend.server().requests()) {
    if (request.method == "GET" && request.target.find("%2B00%3A00") != std::string::npos) saw_encoded_plus = true;
  }
  EXPECT_TRUE(saw_encoded_plus);
}

TEST_F(SyncTest, APushAcceptedButNotMarkedIsSentAgainWithoutADuplicate) {
  Device device("dev-a");
  device.make_meeting("m1", "会議");
  ASSERT_TRUE(device.sync());
  const auto before = backend.rows("segments");
  // As if the program died between the backend's answer and the marks.
  testing::exec(*device.conn, "UPDATE sync_queue SET synced = 0");
  auto again = device.sync();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->pushed, 4u);
  EXPECT_EQ(backend.rows("segments"), before);
  EXPECT_EQ(backend.rows("meetings").size(), 1u);
}

TEST_F(SyncTest, AChangeMadeDuringAPushStaysPending) {
  Device device("dev-a");
  device.make_meeting("m1", "会議");
  SyncQueue queue(device.dir.path());
  auto pending = queue.get_pending();
  ASSERT_TRUE(pending);
  ASSERT_TRUE(meetings::update_meeting_title(*device.conn, "m1", "新しい題"));
  for (const SyncItem& item : *pending) {
    auto marked = queue.mark_synced(item);
    ASSERT_TRUE(marked) << marked.error();
    EXPECT_EQ(*marked, item.table_name != "meetings") << item.id;
  }
  EXPECT_EQ(device.pending(), 1);
  SyncItem unknown;
  unknown.id = "meetings:none";
  EXPECT_EQ(queue.mark_synced(unknown).error(), "no sync_queue item with id: meetings:none");
}

TEST_F(SyncTest, OverlappingRunsPushEachChangeOnce) {
  Device device("dev-a");
  device.make_meeting("m1", "会議");
  backend.set_latency(std::chrono::milliseconds(20));
  std::expected<SyncReport, std::string> a, b;
  std::thread timer([&] { a = device.sync(); });
  std::thread page([&] { b = device.sync(); });
  timer.join();
  page.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->pushed + b->pushed, 4u);
  EXPECT_EQ(backend.count("POST", "segments"), 2u);
}

TEST_F(SyncTest, EncryptedTextNeverReachesTheBackendAndAWrongKeyKeepsTheRowsForLater) {
  Device first("dev-a"), second("dev-b");
  testing::exec(*first.conn, "INSERT OR REPLACE INTO preferences (key, value) VALUES ('sync_e2ee_enabled', 'true')");
  // No key made on purpose yet: nothing is pushed in clear.
  first.make_meeting("m1", "会議");
  ASSERT_TRUE(first.sync());
  EXPECT_EQ(backend.count("POST", "segments"), 0u);
  EXPECT_GT(first.pending(), 0);

  auto key = export_sync_key(first.keys);
  ASSERT_TRUE(key);
  ASSERT_TRUE(first.sync());
  EXPECT_EQ(first.pending(), 0);
  for (const std::string table : {"segments", "notes"}) {
    for (const auto& row : backend.rows(table)) {
      const std::string stored = row.dump();
      EXPECT_EQ(stored.find("予算"), std::string::npos) << stored;
      EXPECT_EQ(stored.find("見積もり"), std::string::npos) << stored;
    }
  }

  // The second device holds another key: the rows are not taken.
  ASSERT_TRUE(export_sync_key(second.keys));
  ASSERT_TRUE(second.sync());
  EXPECT_EQ(column(*second.conn, "SELECT COUNT(*) FROM segments"), "0");
  EXPECT_EQ(column(*second.conn, "SELECT COUNT(*) FROM notes"), "0");
  // Paired with the right key, the next run takes them.
  ASSERT_TRUE(import_sync_key(second.keys, "  " + *key + "\n"));
  ASSERT_TRUE(second.sync());
  EXPECT_EQ(column(*second.conn, "SELECT text FROM segments ORDER BY start_sec LIMIT 1"), "予算は三百万円です");
  EXPECT_EQ(column(*second.conn, "SELECT summary FROM notes"), "見積もりの締め切りを決めた");
}

TEST_F(SyncTest, AnUnreadableEncryptionSettingPushesNothing) {
  Device device("dev-a");
  device.make_meeting("m1", "会議");
  testing::exec(*device.conn, "INSERT OR REPLACE INTO preferences (key, value) VALUES ('sync_e2ee_enabled', 'maybe')");
  ASSERT_TRUE(device.sync());
  EXPECT_EQ(backend.count("POST", "meetings") + backend.count("POST", "segments"), 0u);
  EXPECT_EQ(device.pending(), 4);
}

TEST_F(SyncTest, TrashMovesAndRestoresCarryOverAndADeletionForGoodGoesToTheTrash) {
  Device first("dev-a"), second("dev-b");
  first.make_meeting("m1", "会議");
  ASSERT_TRUE(first.sync());
  ASSERT_TRUE(second.sync());

  const std::vector<std::string> ids{"m1"};
  ASSERT_TRUE(library::soft_delete_meetings(*first.conn, ids));
  ASSERT_TRUE(first.sync());
  ASSERT_TRUE(second.sync());
  EXPECT_NE(column(*second.conn, "SELECT COALESCE(deleted_at, '') FROM meetings WHERE id = 'm1'"), "");
  EXPECT_EQ(column(*second.conn, "SELECT COUNT(*) FROM segments WHERE meeting_id = 'm1'"), "2");

  ASSERT_TRUE(library::restore_meetings(*first.conn, ids));
  ASSERT_TRUE(first.sync());
  ASSERT_TRUE(second.sync());
  EXPECT_EQ(column(*second.conn, "SELECT COALESCE(deleted_at, '') FROM meetings WHERE id = 'm1'"), "");

  {
    auto own = app::open_store(first.dir.path());
    ASSERT_TRUE(own);
    own->set_device_id("dev-a");
    db::DbState state(std::move(*own));
    ASSERT_TRUE(library::cmd::permanently_delete_meetings(state, recordings::RecordingFolders(first.dir.path()), {}, ids));
  }
  ASSERT_TRUE(first.sync());
  ASSERT_TRUE(second.sync());
  // A row on the backend alone never deletes a meeting here: it waits in
  // the trash, whole, until the trash's own rules remove it.
  EXPECT_NE(column(*second.conn, "SELECT COALESCE(deleted_at, '') FROM meetings WHERE id = 'm1'"), "");
  EXPECT_EQ(column(*second.conn, "SELECT COUNT(*) FROM segments WHERE meeting_id = 'm1'"), "2");
}

TEST_F(SyncTest, RowsOfAnotherUserAreNeverTaken) {
  Device device("dev-b");
  nlohmann::json rows = nlohmann::json::array(
      {{{"id", "theirs"}, {"user_id", "someone-else"}, {"title", "他人の会議"}, {"status", "ready"},
        {"updated_at", "2026-12-01T00:00:00+00:00"}},
       {{"id", "mine"}, {"user_id", kUser}, {"title", "自分の会議"}, {"status", "ready"},
        {"updated_at", "2026-12-01T00:00:01+00:00"}}});
  backend.server().on("GET", "/rest/v1/meetings", testing::FakeResponse{.body = rows.dump()});
  auto report = device.sync();
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->pulled, 1u);
  EXPECT_EQ(column(*device.conn, "SELECT group_concat(id) FROM meetings"), "mine");
}

TEST_F(SyncTest, NobodySignedInIsAnEmptyReportAndNoRequest) {
  Device device("dev-a");
  device.make_meeting("m1", "会議");
  device.runtime->fresh_session = [] { return std::optional<SignedInSession>(); };
  auto report = device.sync();
  ASSERT_TRUE(report);
  EXPECT_EQ(compact_json(to_json(*report)), R"({"pushed":0,"pulled":0,"conflicts":0})");
  EXPECT_FALSE(device.runtime->last_synced_at());
  EXPECT_TRUE(backend.server().requests().empty());
}

// A meeting with a task in its notes, dated now so the minutes search
// (which looks at recent meetings) finds it.
void make_meeting_with_task(Device& device, const std::string& id) {
  const std::string now = util::now_rfc3339();
  meetings::Meeting m{.id = id, .title = "見積もり会議", .date = now, .duration_sec = 60, .status = "recording",
                      .created_at = now};
  ASSERT_TRUE(meetings::insert_meeting(*device.conn, m));
  std::vector<meetings::TranscriptSegment> segments{{"話者1", 0.0, 2.5, "見積もりは来週です"}};
  ASSERT_TRUE(meetings::insert_segments(*device.conn, id, segments));
  meetings::MeetingNotes notes;
  notes.summary = "見積もりの提出期限を決めた";
  notes.action_items.push_back({.owner = "佐藤", .task = "見積書を送る"});
  ASSERT_TRUE(meetings::store_notes(*device.conn, id, notes, "model-x"));
  ASSERT_TRUE(meetings::update_meeting_status(*device.conn, id, "ready", 61, std::nullopt));
}

TEST_F(SyncTest, AMeetingPulledFromABackendKeepingRowsAsSentArrivesWithItsTasksAndMinutes) {
  Device first("dev-a"), second("dev-b");
  make_meeting_with_task(first, "m1");
  ASSERT_TRUE(first.sync());
  // The backend holds the children as they were sent, without a user_id.
  ASSERT_EQ(backend.rows("segments").size(), 1u);
  EXPECT_FALSE(backend.rows("segments")[0].contains("user_id"));

  auto pulled = second.sync();
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_EQ(pulled->pulled, 3u);
  EXPECT_EQ(column(*second.conn, "SELECT text FROM segments WHERE meeting_id = 'm1'"), "見積もりは来週です");
  EXPECT_EQ(column(*second.conn, "SELECT summary FROM notes WHERE meeting_id = 'm1'"), "見積もりの提出期限を決めた");
  EXPECT_EQ(column(*second.conn, "SELECT task FROM action_items_tracker WHERE meeting_id = 'm1'"), "見積書を送る");
  auto found = rag::recent_minutes_matches(*second.conn, "\"提出期限\"", 5);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].meeting_id, "m1");
  // What was pulled is not sent back.
  EXPECT_EQ(second.pending(), 0);
  auto again = second.sync();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pushed, 0u);
  EXPECT_EQ(again->pulled, 0u);
}

// The record events one sync run announced, as (change, origin, meeting, in the trash).
std::vector<std::string> events_of_sync(Device& device) {
  std::vector<std::string> seen;
  const uint64_t id = meetings::record_events().subscribe(
      "sync test", [&seen](const meetings::RecordEvent& e) -> std::expected<void, std::string> {
        const bool synced = e.change == meetings::RecordChange::NotesStored && e.origin == meetings::NotesOrigin::Synced;
        seen.push_back(fmt::format("{}{}|{}|{}", meetings::change_name(e.change), synced ? " (synced)" : "", e.meeting_id,
                                   e.view.in_trash() ? "trash" : "live"));
        return {};
      });
  auto report = device.sync();
  meetings::record_events().unsubscribe(id);
  EXPECT_TRUE(report) << report.error();
  return seen;
}

TEST_F(SyncTest, PulledChangesAreAnnouncedOnceAsSyncedAndNeverQueuedBack) {
  Device first("dev-a"), second("dev-b");
  make_meeting_with_task(first, "m1");
  ASSERT_TRUE(first.sync());
  EXPECT_EQ(events_of_sync(second),
            (std::vector<std::string>{"notes stored (synced)|m1|live", "segments replaced|m1|live"}));
  EXPECT_EQ(second.pending(), 0);

  // An edit of the tasks on one device reaches the other's task list.
  {
    auto own = app::open_store(first.dir.path());
    ASSERT_TRUE(own);
    own->set_device_id("dev-a");
    db::DbState state(std::move(*own));
    ASSERT_TRUE(meetings::update_note_field(state, "m1", "action_items", "請求書を送る"));
  }
  ASSERT_TRUE(first.sync());
  EXPECT_EQ(events_of_sync(second), std::vector<std::string>{"notes stored (synced)|m1|live"});
  EXPECT_EQ(column(*second.conn, "SELECT task FROM action_items_tracker WHERE meeting_id = 'm1'"), "請求書を送る");

  const std::vector<std::string> ids{"m1"};
  ASSERT_TRUE(library::soft_delete_meetings(*first.conn, ids));
  ASSERT_TRUE(first.sync());
  EXPECT_EQ(events_of_sync(second), std::vector<std::string>{"trashed|m1|trash"});
  ASSERT_TRUE(library::restore_meetings(*first.conn, ids));
  ASSERT_TRUE(first.sync());
  EXPECT_EQ(events_of_sync(second), std::vector<std::string>{"restored|m1|live"});
  EXPECT_EQ(second.pending(), 0);
}

// A meeting pulled while still processing elsewhere is announced as ready
// here once a later pull carries its ready status, so what follows a
// finished meeting (task list, minutes index...) runs on this device too.
TEST_F(SyncTest, APulledStatusChangeToReadyIsAnnouncedAsMeetingReady) {
  Device first("dev-a"), second("dev-b");
  meetings::Meeting m{.id = "m1", .title = "進捗会議", .date = "2026-12-01T09:00:00+00:00", .duration_sec = 60,
                      .status = "processing", .created_at = "2026-12-01T09:00:00+00:00"};
  ASSERT_TRUE(meetings::insert_meeting(*first.conn, m));
  ASSERT_TRUE(first.sync());
  EXPECT_EQ(events_of_sync(second), std::vector<std::string>{});
  EXPECT_EQ(column(*second.conn, "SELECT status FROM meetings WHERE id = 'm1'"), "processing");

  ASSERT_TRUE(meetings::update_meeting_status(*first.conn, "m1", "ready", 61, std::nullopt));
  ASSERT_TRUE(first.sync());
  EXPECT_EQ(events_of_sync(second), std::vector<std::string>{"meeting ready|m1|live"});
  EXPECT_EQ(column(*second.conn, "SELECT status FROM meetings WHERE id = 'm1'"), "ready");
  // Already ready: a later pull announces nothing again.
  ASSERT_TRUE(meetings::update_meeting_title(*first.conn, "m1", "進捗会議（改）"));
  ASSERT_TRUE(first.sync());
  EXPECT_EQ(events_of_sync(second), std::vector<std::string>{});
}

TEST_F(SyncTest, AnEditThatReachesTheBackendLateIsStillPulled) {
  Device first("dev-a"), second("dev-b");
  second.make_meeting("m1", "一つ目");
  second.make_meeting("m2", "二つ目");
  ASSERT_TRUE(second.sync());
  ASSERT_TRUE(first.sync());
  // The second computer's first edit does not get through (offline); a
  // later one does, and the first computer pulls past both stamps.
  backend.fail_writes("meetings", 1, 503, R"({"message":"unavailable"})");
  ASSERT_TRUE(meetings::update_meeting_title(*second.conn, "m1", "一つ目（改）"));
  ASSERT_TRUE(meetings::update_meeting_title(*second.conn, "m2", "二つ目（改）"));
  auto partly = second.sync();
  ASSERT_TRUE(partly);
  EXPECT_EQ(partly->pushed, 1u);
  ASSERT_TRUE(first.sync());
  EXPECT_EQ(column(*first.conn, "SELECT title FROM meetings WHERE id = 'm2'"), "二つ目（改）");
  // Back online, the earlier-stamped edit goes out and still arrives.
  auto late = second.sync();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->pushed, 1u);
  auto pulled = first.sync();
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_EQ(pulled->pulled, 1u);
  EXPECT_EQ(column(*first.conn, "SELECT title FROM meetings WHERE id = 'm1'"), "一つ目（改）");
}

TEST_F(SyncTest, SwitchingSyncOnSendsWhatTheStoreAlreadyHolds) {
  env.unset("QUIL_DEVICE_SYNC");
  Device device("dev-a");
  device.make_meeting("m1", "前からある会議");
  ASSERT_EQ(device.pending(), 0);
  env.set("QUIL_DEVICE_SYNC", "1");
  auto report = device.sync();
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->pushed, 4u);
  ASSERT_EQ(backend.rows("meetings").size(), 1u);
  EXPECT_EQ(backend.rows("meetings")[0]["title"], "前からある会議");
  EXPECT_EQ(backend.rows("meetings")[0]["status"], "ready");
  EXPECT_EQ(backend.rows("segments").size(), 2u);
  EXPECT_EQ(backend.rows("notes").size(), 1u);
  EXPECT_EQ(device.pending(), 0);
}

TEST_F(SyncTest, AnUpdateTheBackendMatchedToNoRowSendsTheWholeRecord) {
  Device device("dev-a");
  device.make_meeting("m1", "会議");
  ASSERT_TRUE(device.sync());
  backend.erase_row("meetings", "m1");
  ASSERT_TRUE(meetings::update_meeting_title(*device.conn, "m1", "新しい題"));
  auto report = device.sync();
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->pushed, 1u);
  const auto rows = backend.rows("meetings");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["title"], "新しい題");
  EXPECT_EQ(rows[0]["status"], "ready");
  EXPECT_EQ(rows[0]["user_id"], kUser);
  EXPECT_EQ(rows[0]["duration_sec"], 61);
}

// What a hostile or broken backend may send; each case must end the run
// and leave the store sound.
TEST_F(SyncTest, AHostileBackendNeverLoopsNorPlantsRows) {
  auto meeting_row = [](int i, bool timed) {
    nlohmann::json row = {{"id", fmt::format("x{:04}", i)}, {"user_id", kUser}, {"status", "ready"}, {"device_id", "dev-z"}};
    if (timed) row["updated_at"] = fmt::format("2026-12-01T00:00:{:02}+00:00", i % 60);
    return row;
  };
  auto page_of = [&](bool timed) {
    nlohmann::json page = nlohmann::json::array();
    for (int i = 0; i < 500; ++i) page.push_back(meeting_row(i, timed));
    return page.dump();
  };
  struct Case {
    const char* name;
    std::function<void(Device&, FakeSyncBackend&)> arrange;
    std::function<void(const std::expected<SyncReport, std::string>&, Device&)> check;
  };
  // The local meeting m1, already sent: the backend holds it as this
  // device's, so only the rows a case plants come back.
  auto settled_meeting = [](Device& d, FakeSyncBackend& b) {
    d.make_meeting("m1", "会議");
    testing::exec(*d.conn, "UPDATE sync_queue SET synced = 1");
    b.put_row("meetings", {{"id", "m1"}, {"user_id", kUser}, {"status", "ready"}, {"device_id", "dev-b"},
                           {"updated_at", "2026-12-01T00:00:00+00:00"}});
  };
  const Case cases[] = {
      {"full pages without times",
       [&](Device&, FakeSyncBackend& b) { b.server().on("GET", "/rest/v1/meetings", testing::FakeResponse{.body = page_of(false)}); },
       [](const auto& r, Device&) {
         ASSERT_FALSE(r);
         EXPECT_NE(r.error().find("does not move past"), std::string::npos) << r.error();
       }},
      {"the same page again and again",
       [&](Device&, FakeSyncBackend& b) { b.server().on("GET", "/rest/v1/meetings", testing::FakeResponse{.body = page_of(true)}); },
       [](const auto& r, Device& d) {
         ASSERT_FALSE(r);
         EXPECT_NE(r.error().find("does not move past"), std::string::npos) << r.error();
         EXPECT_EQ(column(*d.conn, "SELECT COUNT(*) FROM meetings WHERE id LIKE 'x%'"), "500");
       }},
      {"pages without end",
       [&](Device& d, FakeSyncBackend& b) {
         d.runtime->max_pull_pages = 3;
         auto served = std::make_shared<int>(0);
         b.server().on("GET", "/rest/v1/meetings", [served, &meeting_row](const testing::FakeRequest&) {
           nlohmann::json page = nlohmann::json::array();
           for (int i = 0; i < 500; ++i) {
             nlohmann::json row = meeting_row(*served * 500 + i, false);
             row["updated_at"] = fmt::format("2026-12-01T{:02}:{:02}:{:02}+00:00", *served, i / 60, i % 60);
             page.push_back(row);
           }
           ++*served;
           return testing::FakeResponse{.body = page.dump()};
         });
       },
       [](const auto& r, Device& d) {
         ASSERT_TRUE(r) << r.error();
         EXPECT_EQ(r->pulled, 1500u);
         EXPECT_EQ(column(*d.conn, "SELECT COUNT(*) FROM meetings WHERE id LIKE 'x%'"), "1500");
       }},
      {"fields of the wrong type",
       [&](Device& d, FakeSyncBackend& b) {
         settled_meeting(d, b);
         const std::string t = "2030-01-01T00:00:00+00:00";
         b.put_row("meetings", {{"id", "bad-status"}, {"user_id", kUser}, {"status", "bogus"}, {"updated_at", t}, {"device_id", "dev-z"}});
         b.put_row("meetings", {{"id", "bad-length"}, {"user_id", kUser}, {"status", "ready"}, {"duration_sec", "60"}, {"updated_at", t}, {"device_id", "dev-z"}});
         b.put_row("segments", {{"sync_id", "bad-start"}, {"meeting_id", "m1"}, {"start_sec", "abc"}, {"end_sec", 9}, {"text", "偽"}, {"updated_at", t}, {"device_id", "dev-z"}});
         b.put_row("segments", {{"sync_id", "bad-text"}, {"meeting_id", "m1"}, {"start_sec", 7}, {"end_sec", 9}, {"text", 42}, {"updated_at", t}, {"device_id", "dev-z"}});
         b.put_row("notes", {{"meeting_id", "m1"}, {"summary", "偽"}, {"decisions", "not a list"}, {"fields_updated_at", {{"summary", t}}}, {"updated_at", t}, {"device_id", "dev-z"}});
         b.put_row("segments", {{"sync_id", "fine"}, {"meeting_id", "m1"}, {"start_sec", 10}, {"end_sec", 11}, {"text", "正しい"}, {"updated_at", t}, {"device_id", "dev-z"}});
       },
       [](const auto& r, Device& d) {
         ASSERT_TRUE(r) << r.error();
         EXPECT_EQ(r->refused, 5u);
         EXPECT_EQ(r->pulled, 1u);
         EXPECT_EQ(column(*d.conn, "SELECT COUNT(*) FROM meetings WHERE id LIKE 'bad%'"), "0");
         EXPECT_EQ(column(*d.conn, "SELECT group_concat(text, '/') FROM (SELECT text FROM segments WHERE meeting_id = 'm1' ORDER BY start_sec)"),
                   "予算は三百万円です/来週までに見積もりを出します/正しい");
         EXPECT_EQ(column(*d.conn, "SELECT summary FROM notes WHERE meeting_id = 'm1'"), "見積もりの締め切りを決めた");
         auto transcript = meetings::get_meeting_segments(*d.conn, "m1");
         ASSERT_TRUE(transcript) << transcript.error().message();
         EXPECT_EQ(transcript->size(), 3u);
       }},
      {"a tombstone",
       [&](Device& d, FakeSyncBackend& b) {
         settled_meeting(d, b);
         b.put_row("meetings", {{"id", "m1"}, {"user_id", kUser}, {"status", "deleted"}, {"device_id", "dev-z"},
                                {"updated_at", "2030-01-01T00:00:00+00:00"}});
       },
       [](const auto& r, Device& d) {
         ASSERT_TRUE(r) << r.error();
         EXPECT_NE(column(*d.conn, "SELECT COALESCE(deleted_at, '') FROM meetings WHERE id = 'm1'"), "");
         EXPECT_EQ(column(*d.conn, "SELECT status FROM meetings WHERE id = 'm1'"), "ready");
         EXPECT_EQ(column(*d.conn, "SELECT COUNT(*) FROM segments WHERE meeting_id = 'm1'"), "2");
         EXPECT_EQ(column(*d.conn, "SELECT COUNT(*) FROM notes WHERE meeting_id = 'm1'"), "1");
       }},
      {"plain text under end-to-end encryption",
       [&](Device& d, FakeSyncBackend& b) {
         testing::exec(*d.conn, "INSERT OR REPLACE INTO preferences (key, value) VALUES ('sync_e2ee_enabled', 'true')");
         ASSERT_TRUE(export_sync_key(d.keys));
         settled_meeting(d, b);
         const std::string t = "2030-01-01T00:00:00+00:00";
         b.put_row("segments", {{"sync_id", "forged"}, {"meeting_id", "m1"}, {"start_sec", 7}, {"end_sec", 9}, {"text", "偽の発言"}, {"updated_at", t}, {"device_id", "dev-z"}});
         b.put_row("notes", {{"meeting_id", "m1"}, {"summary", "偽の要約"}, {"fields_updated_at", {{"summary", t}}}, {"updated_at", t}, {"device_id", "dev-z"}});
       },
       [](const auto& r, Device& d) {
         ASSERT_TRUE(r) << r.error();
         EXPECT_EQ(r->refused, 2u);
         EXPECT_EQ(column(*d.conn, "SELECT COUNT(*) FROM segments WHERE sync_id = 'forged'"), "0");
         EXPECT_EQ(column(*d.conn, "SELECT summary FROM notes WHERE meeting_id = 'm1'"), "見積もりの締め切りを決めた");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSyncBackend hostile;
    hostile.add_token(kToken, kUser);
    testing::ScopedEnv point;
    point.set("QUIL_SUPABASE_BASE_URL", hostile.url());
    Device device("dev-b");
    c.arrange(device, hostile);
    c.check(device.sync(), device);
  }
}

TEST(SyncSchedulerLog, SaysOnceThatNobodyIsSignedIn) {
  testing::ScopedEnv env;
  env.set("QUIL_DEVICE_SYNC", "1");
  testing::TempDir dir;
  ASSERT_TRUE(app::open_store(dir.path()));
  auto runtime = std::make_shared<SyncRuntime>(
      security::KeyManager(std::make_shared<pal::FakeSecretStore>(), std::make_shared<security::SecretCache>()));
  runtime->data_dir = dir.path();
  auto asked = std::make_shared<std::atomic<int>>(0);
  runtime->fresh_session = [asked] {
    ++*asked;
    return std::optional<SignedInSession>();
  };
  testing::LogCapture log("quil::sync");
  {
    SyncScheduler scheduler(runtime, std::chrono::seconds(1));
    ASSERT_TRUE(testing::eventually([&] { return *asked >= 3; }, std::chrono::seconds(60)));
  }
  size_t said = 0;
  for (const std::string& line : log.lines()) said += line.find("nobody is signed in") != std::string::npos;
  EXPECT_EQ(said, 1u) << log.text();
}

TEST(SyncApply, MeetingStatusNeverGoesBackAndOlderRowsOnlyBumpIt) {
  testing::TempDir dir;
  auto conn = app::open_store(dir.path());
  ASSERT_TRUE(conn);
  testing::exec(*conn, "INSERT INTO users (id, email) VALUES ('u', '')");
  struct Case {
    const char* local_status;
    const char* incoming_status;
    const char* incoming_time;
    const char* want_status;
    const char* want_title;
  } cases[] = {
      {"ready", "processing", "2026-01-02", "ready", "new"},
      {"processing", "done", "2026-01-01", "done", "old"},
      {"error", "processing", "2026-01-01", "processing", "old"},
      {"error", "interrupted", "2026-01-01", "interrupted", "old"},
  };
  for (const Case& c : cases) {
    testing::exec(*conn, "DELETE FROM meetings");
    testing::exec(*conn, fmt::format("INSERT INTO meetings (id, title, status, updated_at) VALUES ('m', 'old', '{}', '2026-01-01')",
                                     c.local_status));
    PageOutcome outcome;
    nlohmann::json row = {{"id", "m"}, {"user_id", "u"}, {"title", "new"}, {"status", c.incoming_status},
                          {"updated_at", c.incoming_time}};
    auto applied = apply_row(*conn, "meetings", row, "u", outcome);
    ASSERT_TRUE(applied && *applied == Applied::Taken) << c.local_status;
    EXPECT_EQ(scalar(*conn, "SELECT status FROM meetings"), c.want_status) << c.local_status;
    EXPECT_EQ(scalar(*conn, "SELECT title FROM meetings"), c.want_title) << c.local_status;
  }
}

// Which merges make a meeting ready here, for the announcement after the
// page's commit: a newer row, and an older one that only raises the status.
TEST(SyncApply, OnlyAStatusThatTurnsReadyIsLeftToAnnounce) {
  testing::TempDir dir;
  auto conn = app::open_store(dir.path());
  ASSERT_TRUE(conn);
  testing::exec(*conn, "INSERT INTO users (id, email) VALUES ('u', '')");
  struct Case {
    const char* local_status;
    const char* incoming_status;
    const char* incoming_time;
    bool announced;
  } cases[] = {
      {"processing", "ready", "2026-01-02", true},
      {"processing", "ready", "2026-01-01", true},  // older row: status bump only
      {"ready", "ready", "2026-01-02", false},
      {"processing", "done", "2026-01-02", false},
      {"ready", "processing", "2026-01-02", false},
  };
  for (const Case& c : cases) {
    testing::exec(*conn, "DELETE FROM meetings");
    testing::exec(*conn, fmt::format("INSERT INTO meetings (id, title, status, updated_at) VALUES ('m', 'old', '{}', '2026-01-01')",
                                     c.local_status));
    PageOutcome outcome;
    nlohmann::json row = {{"id", "m"}, {"user_id", "u"}, {"title", "new"}, {"status", c.incoming_status}, {"updated_at", c.incoming_time}};
    auto applied = apply_row(*conn, "meetings", row, "u", outcome);
    ASSERT_TRUE(applied && *applied == Applied::Taken) << c.local_status;
    EXPECT_EQ(outcome.became_ready, c.announced ? std::vector<std::string>{"m"} : std::vector<std::string>{})
        << c.local_status << " <- " << c.incoming_status << " at " << c.incoming_time;
  }
}

TEST(SyncApply, NoteFieldsMergeByTheirOwnTimes) {
  testing::TempDir dir;
  auto conn = app::open_store(dir.path());
  ASSERT_TRUE(conn);
  testing::exec(*conn, "INSERT INTO users (id, email) VALUES ('u', '')");
  testing::exec(*conn, "INSERT INTO meetings (id, status) VALUES ('m', 'ready')");
  testing::exec(*conn, R"(INSERT INTO notes (id, meeting_id, summary, decisions, fields_updated_at) VALUES
      ('n', 'm', 'S1', 'D1', '{"summary":"T1","decisions":"T9"}'))");
  PageOutcome outcome;
  nlohmann::json row = {{"meeting_id", "m"}, {"user_id", "u"}, {"summary", "S2"}, {"decisions", {"x"}},
                        {"fields_updated_at", {{"summary", "T2"}, {"decisions", "T1"}, {"extra", "T5"}}}};
  ASSERT_EQ(*apply_row(*conn, "notes", row, "u", outcome), Applied::Taken);
  EXPECT_EQ(scalar(*conn, "SELECT summary || '|' || decisions FROM notes"), "S2|D1");
  EXPECT_EQ(scalar(*conn, "SELECT fields_updated_at FROM notes"), R"({"decisions":"T9","extra":"T5","summary":"T2"})");
  // Equal times write nothing.
  EXPECT_EQ(*apply_row(*conn, "notes", row, "u", outcome), Applied::Skipped);
}

TEST(SyncCrypto, KeysAreMadeOnlyOnPurposeAndImportsAreChecked) {
  security::KeyManager keys(std::make_shared<pal::FakeSecretStore>(), std::make_shared<security::SecretCache>());
  EXPECT_EQ(encrypt_item(keys, "segments", R"({"text":"a"})").error(), "no sync key on this device");
  nlohmann::json row = {{"text", "enc:v1:abc.def"}};
  EXPECT_FALSE(decrypt_row(keys, "segments", row));
  EXPECT_FALSE(*keys.get_key(kSyncKeyName));  // decrypting made no key
  EXPECT_EQ(*encrypt_item(keys, "meetings", R"({"title":"x"})"), R"({"title":"x"})");
  EXPECT_EQ(import_sync_key(keys, "not base64!").error().rfind("base64 decode error", 0), 0u);
  EXPECT_EQ(import_sync_key(keys, std::string(42, 'A') + "==").error(), "expected 32 bytes, got 31");
}

}  // namespace
}  // namespace quil::sync
