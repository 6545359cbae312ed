#include <gtest/gtest.h>

#include <thread>

#include "action_items/tracker.hpp"
#include "db/db.hpp"
#include "library/notes.hpp"
#include "library/trash.hpp"
#include "meetings/meetings.hpp"
#include "meetings/segments.hpp"
#include "pal/fake_secret_store.hpp"
#include "support/fake_sync_backend.hpp"
#include "support/scoped_env.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"
#include "sync/commands.hpp"
#include "sync/crypto.hpp"

namespace quil::sync {
namespace {

using testing::FakeSyncBackend;
using testing::scalar;

constexpr char kUser[] = "user-1";
constexpr char kToken[] = "token-1";

// One installation: its own data folder, store, secret store and device id.
struct Device {
  explicit Device(std::string device) : keys(std::make_shared<pal::FakeSecretStore>(), std::make_shared<security::SecretCache>()) {
    auto opened = db::init_db(dir.path());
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
    ASSERT_TRUE(library::insert_note(*conn, id, notes, "model-x"));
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
                               {"start_sec", 900}, {"updated_at", "2026-12-01T00:00:01+00:00"}, {"device_id", "dev-a"}});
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

TEST_F(SyncTest, TrashMovesAndRestoresCarryOverAndOnlyADeletionForGoodDeletes) {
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
    auto own = db::init_db(first.dir.path());
    ASSERT_TRUE(own);
    own->set_device_id("dev-a");
    db::DbState state(std::move(*own));
    ASSERT_TRUE(library::cmd::permanently_delete_meetings(state, recordings::RecordingFolders(first.dir.path()), {}, ids));
  }
  ASSERT_TRUE(first.sync());
  ASSERT_TRUE(second.sync());
  EXPECT_EQ(column(*second.conn, "SELECT COUNT(*) FROM meetings WHERE id = 'm1'"), "0");
  EXPECT_EQ(column(*second.conn, "SELECT COUNT(*) FROM segments WHERE meeting_id = 'm1'"), "0");
}

TEST_F(SyncTest, RowsOfAnotherUserAreNeverTaken) {
  Device device("dev-b");
  nlohmann::json rows = nlohmann::json::array(
      {{{"id", "theirs"}, {"user_id", "someone-else"}, {"title", "他人の会議"}, {"updated_at", "2026-12-01T00:00:00+00:00"}},
       {{"id", "mine"}, {"user_id", kUser}, {"title", "自分の会議"}, {"updated_at", "2026-12-01T00:00:01+00:00"}}});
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

TEST(SyncApply, MeetingStatusNeverGoesBackAndOlderRowsOnlyBumpIt) {
  testing::TempDir dir;
  auto conn = db::init_db(dir.path());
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
    ASSERT_TRUE(applied && *applied) << c.local_status;
    EXPECT_EQ(scalar(*conn, "SELECT status FROM meetings"), c.want_status) << c.local_status;
    EXPECT_EQ(scalar(*conn, "SELECT title FROM meetings"), c.want_title) << c.local_status;
  }
}

TEST(SyncApply, NoteFieldsMergeByTheirOwnTimes) {
  testing::TempDir dir;
  auto conn = db::init_db(dir.path());
  ASSERT_TRUE(conn);
  testing::exec(*conn, "INSERT INTO users (id, email) VALUES ('u', '')");
  testing::exec(*conn, "INSERT INTO meetings (id, status) VALUES ('m', 'ready')");
  testing::exec(*conn, R"(INSERT INTO notes (id, meeting_id, summary, decisions, fields_updated_at) VALUES
      ('n', 'm', 'S1', 'D1', '{"summary":"T1","decisions":"T9"}'))");
  PageOutcome outcome;
  nlohmann::json row = {{"meeting_id", "m"}, {"user_id", "u"}, {"summary", "S2"}, {"decisions", {"x"}},
                        {"fields_updated_at", {{"summary", "T2"}, {"decisions", "T1"}, {"extra", "T5"}}}};
  ASSERT_TRUE(*apply_row(*conn, "notes", row, "u", outcome));
  EXPECT_EQ(scalar(*conn, "SELECT summary || '|' || decisions FROM notes"), "S2|D1");
  EXPECT_EQ(scalar(*conn, "SELECT fields_updated_at FROM notes"), R"({"decisions":"T9","extra":"T5","summary":"T2"})");
  // Equal times write nothing.
  EXPECT_FALSE(*apply_row(*conn, "notes", row, "u", outcome));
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
