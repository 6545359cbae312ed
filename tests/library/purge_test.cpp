#include "library/purge.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "audit/audit.hpp"
#include "db/lock_waits.hpp"
#include "library/trash.hpp"
#include "support/app_data.hpp"
#include "support/broken_lock.hpp"
#include "support/log_capture.hpp"
#include "support/meeting_rows.hpp"
#include "support/scoped_env.hpp"
#include "support/sql.hpp"
#include "support/waits.hpp"

namespace quil::library {
using namespace quil::db;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quil::testing::AppDataDir;
using quil::testing::column;
using quil::testing::exec;
using quil::testing::LogCapture;
using quil::testing::MeetingRow;
using quil::testing::present;
using quil::testing::scalar;
using quil::testing::write_file;
using ::testing::UnorderedElementsAre;
using Ids = std::vector<std::string>;

const std::vector<std::string> kSidecars = {".video-offset.txt", ".ocr-names.jsonl", ".screen-text.jsonl",
                                            ".video-stats.txt"};

class Purge : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("QUIL_DEVICE_SYNC", "1");  // purges must queue nothing even with sync on
    conn_ = quil::testing::open_store(app_.path());
    ASSERT_TRUE(audit::create_audit_table(conn_));
  }
  // Single-threaded tests: the borrowed reference outlives the lock safely.
  Connection& db() { return state_ ? state_->lock().value().get() : conn_; }
  DbState& state() {
    if (!state_) state_.emplace(std::move(conn_));
    return *state_;
  }
  void add(MeetingRow row) { quil::testing::insert_meeting_row(db(), row); }
  Ids meeting_ids() { return column(db(), "SELECT id FROM meetings ORDER BY id"); }
  // Purged meetings get the audit record permanent deletion writes, and
  // device sync hears of none.
  void expect_audited_and_no_sync(const Ids& ids) {
    EXPECT_EQ(column(db(), "SELECT resource_id FROM audit_log WHERE action = 'meeting_deleted' AND user_id = '' "
                           "AND resource_type = 'meeting' AND details IS NULL ORDER BY id"),
              ids);
    EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM audit_log"), std::to_string(ids.size()));
    EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM sync_queue"), "0");
  }
  std::string pending_removals() { return scalar(db(), "SELECT COUNT(*) FROM pending_media_removals"); }
  fs::path sidecar(const fs::path& folder, const std::string& id, size_t i) { return folder / (id + kSidecars[i]); }
  void write_sidecars(const fs::path& folder, const std::string& id) {
    for (size_t i = 0; i < kSidecars.size(); ++i) write_file(sidecar(folder, id, i));
  }

  quil::testing::ScopedEnv env_;
  AppDataDir app_;
  Connection conn_;
  std::optional<DbState> state_;
};

TEST_F(Purge, ShortErrorMeetingsGoByStatusAndKnownDurationTrashedOrNot) {
  // Without a duration it may be a long recording whose save failed: kept.
  add({.id = "no-duration", .status = "error", .audio_path = app_.audio_file("no-duration")});
  add({.id = "seven", .status = "error", .duration_sec = 7, .r2_video_key = "videos/seven.mp4"});
  add({.id = "eight", .status = "error", .duration_sec = 8, .r2_video_key = "videos/eight.mp4"});
  add({.id = "trashed-seven", .status = "error", .duration_sec = 7, .r2_video_key = "videos/t.mp4",
       .deleted_at = "2025-01-01T00:00:00+00:00"});
  add({.id = "ready-three", .status = "ready", .duration_sec = 3});
  exec(db(), "INSERT INTO segments (meeting_id, text, start_sec) VALUES ('seven', '短い', 0)");
  LogCapture log("quil::db");
  auto uploaded = cleanup_short_error_meetings(state(), app_.folders());
  ASSERT_TRUE(uploaded) << uploaded.error();
  EXPECT_EQ(*uploaded, (Ids{"seven", "trashed-seven"}));
  EXPECT_EQ(meeting_ids(), (Ids{"eight", "no-duration", "ready-three"}));
  EXPECT_TRUE(present(app_.recordings_dir() / "no-duration.wav"));
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM segments"), "0");
  EXPECT_TRUE(log.contains("info cleanup: removed 2 short error meeting(s) (2 with R2 objects to purge)\n"))
      << log.text();
  expect_audited_and_no_sync({"seven", "trashed-seven"});
  EXPECT_EQ(pending_removals(), "0");
}

TEST_F(Purge, ShortErrorPurgeRemovesTheRecordingVideoAndSidecars) {
  const fs::path video = app_.video_dir();
  // m1: audio and video; its sidecars beside the video.
  add({.id = "m1", .status = "error", .duration_sec = 2, .audio_path = app_.audio_file("m1"),
       .video_path = write_file(video / "m1.mp4")});
  write_sidecars(video, "m1");
  write_file(video / "m1.video-only.mp4");
  // audio-only: its sidecars are looked for in "video" beside the recording.
  add({.id = "audio-only", .status = "error", .duration_sec = 2, .audio_path = app_.audio_file("audio-only")});
  write_sidecars(video, "audio-only");
  // video-elsewhere: the video's own folder wins over the audio's "video" folder.
  add({.id = "video-elsewhere", .status = "error", .duration_sec = 2,
       .video_path = write_file(app_.recordings_dir() / "video-elsewhere.mp4")});
  write_sidecars(app_.recordings_dir(), "video-elsewhere");
  write_sidecars(video, "video-elsewhere");
  add({.id = "keep", .status = "ready", .audio_path = app_.audio_file("keep")});
  write_sidecars(video, "keep");
  // The speaker-dominance sidecar beside each recording goes with it.
  write_file(app_.recordings_dir() / "m1.spkdom.json", "{}");
  write_file(app_.recordings_dir() / "keep.spkdom.json", "{}");

  ASSERT_TRUE(cleanup_short_error_meetings(state(), app_.folders()));
  EXPECT_FALSE(present(app_.recordings_dir() / "m1.spkdom.json"));
  EXPECT_TRUE(present(app_.recordings_dir() / "keep.spkdom.json"));
  EXPECT_EQ(meeting_ids(), Ids{"keep"});
  for (const fs::path& gone : {app_.recordings_dir() / "m1.wav", video / "m1.mp4",
                              app_.recordings_dir() / "audio-only.wav",
                              app_.recordings_dir() / "video-elsewhere.mp4"}) {
    EXPECT_FALSE(present(gone)) << gone;
  }
  for (size_t i = 0; i < kSidecars.size(); ++i) {
    EXPECT_FALSE(present(sidecar(video, "m1", i))) << i;
    EXPECT_FALSE(present(sidecar(video, "audio-only", i))) << i;
    EXPECT_FALSE(present(sidecar(app_.recordings_dir(), "video-elsewhere", i))) << i;
    // The video folder's files of a purged meeting go as with permanent deletion.
    EXPECT_FALSE(present(sidecar(video, "video-elsewhere", i))) << i;
    EXPECT_TRUE(present(sidecar(video, "keep", i))) << i;
  }
  EXPECT_FALSE(present(video / "m1.video-only.mp4"));
  EXPECT_TRUE(present(app_.recordings_dir() / "keep.wav"));
  EXPECT_EQ(pending_removals(), "0");
}

TEST_F(Purge, AFailedShortErrorRowDeletionRemovesNoFileAndNoUpload) {
  add({.id = "m1", .status = "error", .duration_sec = 2, .audio_path = app_.audio_file("m1"),
       .r2_video_key = "videos/m1.mp4"});
  write_sidecars(app_.video_dir(), "m1");
  exec(db(), "CREATE TRIGGER keep_row BEFORE DELETE ON meetings BEGIN SELECT RAISE(ABORT, 'meetings are kept'); END");
  LogCapture log("quil::db");
  auto uploaded = cleanup_short_error_meetings(state(), app_.folders());
  ASSERT_TRUE(uploaded);
  EXPECT_TRUE(uploaded->empty());
  EXPECT_EQ(meeting_ids(), Ids{"m1"});
  EXPECT_TRUE(present(app_.recordings_dir() / "m1.wav"));
  EXPECT_TRUE(present(sidecar(app_.video_dir(), "m1", 0)));
  EXPECT_EQ(pending_removals(), "0");
  EXPECT_TRUE(log.contains("warning cleanup: failed to delete short error meeting rows: Failed to delete meeting row: "
                           "meetings are kept\n"))
      << log.text();
}

class TrashPurge : public Purge {
 protected:
  void add_trashed(const std::string& id, util::SystemTime deleted, bool uploaded) {
    add({.id = id, .audio_path = app_.audio_file(id),
         .r2_video_key = uploaded ? std::optional("videos/" + id + ".mp4") : std::nullopt,
         .deleted_at = util::to_rfc3339(deleted)});
  }
  const util::SystemTime now_ = *util::parse_rfc3339("2025-03-31T12:00:00.250+00:00");
};

TEST_F(TrashPurge, PurgesFromThirtyDaysOnWithTheirFiles) {
  add_trashed("at-limit", now_ - kTrashHold, true);
  add_trashed("long-ago", now_ - kTrashHold - 400 * 24h, false);
  add_trashed("second-later", now_ - kTrashHold + 1s, true);
  add({.id = "live", .created_at = "2020-01-01 00:00:00"});
  exec(db(), "INSERT INTO notes (id, meeting_id, summary) VALUES ('n1', 'at-limit', '要約')");
  LogCapture log("quil::db");
  write_sidecars(app_.video_dir(), "at-limit");
  write_file(app_.video_dir() / "at-limit.mp4");
  auto uploaded = cleanup_expired_trash(state(), app_.folders(), now_);
  ASSERT_TRUE(uploaded) << uploaded.error();
  EXPECT_EQ(*uploaded, Ids{"at-limit"});
  EXPECT_EQ(meeting_ids(), (Ids{"live", "second-later"}));
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM notes"), "0");
  EXPECT_FALSE(present(app_.recordings_dir() / "at-limit.wav"));
  EXPECT_FALSE(present(app_.recordings_dir() / "long-ago.wav"));
  EXPECT_FALSE(present(app_.video_dir() / "at-limit.mp4"));
  for (size_t i = 0; i < kSidecars.size(); ++i) EXPECT_FALSE(present(sidecar(app_.video_dir(), "at-limit", i))) << i;
  EXPECT_TRUE(present(app_.recordings_dir() / "second-later.wav"));
  EXPECT_TRUE(log.contains("info cleanup_expired_trash: purged 2 meeting(s) past the 30-day trash hold "
                           "(1 with R2 objects to purge)\n"))
      << log.text();
  EXPECT_EQ(column(db(), "SELECT resource_id FROM audit_log ORDER BY resource_id"), (Ids{"at-limit", "long-ago"}));
  expect_audited_and_no_sync(column(db(), "SELECT resource_id FROM audit_log ORDER BY id"));
  EXPECT_EQ(pending_removals(), "0");
}

TEST_F(TrashPurge, AFailedRowDeletionKeepsEverything) {
  add_trashed("m1", now_ - 40 * 24h, true);
  exec(db(), "CREATE TRIGGER keep_row BEFORE DELETE ON meetings BEGIN SELECT RAISE(ABORT, 'meetings are kept'); END");
  LogCapture log("quil::db");
  auto uploaded = cleanup_expired_trash(state(), app_.folders(), now_);
  ASSERT_TRUE(uploaded);
  EXPECT_TRUE(uploaded->empty());
  EXPECT_EQ(meeting_ids(), Ids{"m1"});
  EXPECT_TRUE(present(app_.recordings_dir() / "m1.wav"));
  EXPECT_TRUE(log.contains("warning cleanup_expired_trash: failed to purge trashed meeting rows: Failed to delete "
                           "meeting row: meetings are kept\n"))
      << log.text();
}

// A trash of many meetings goes kTrashPurgeBatch meetings per transaction,
// trashed first first, with the lock let go between two (the pause takes
// it), and each transaction reads what it deletes: a meeting restored
// meanwhile stays.
TEST_F(TrashPurge, GoesABatchPerTransactionAndSparesOneRestoredMeanwhile) {
  constexpr int kTrashed = 2 * static_cast<int>(kTrashPurgeBatch) + 2;
  Ids oldest_first;
  for (int i = 0; i < kTrashed; ++i) {
    oldest_first.push_back("t" + std::to_string(kTrashed - i));  // ids in the other order than the trash's
    add_trashed(oldest_first.back(), now_ - kTrashHold - std::chrono::hours(kTrashed - i), i % 3 == 0);
  }
  add({.id = "live"});
  LogCapture log("quil::db");
  std::vector<std::chrono::milliseconds> pauses;
  auto uploaded = cleanup_expired_trash(state(), app_.folders(), now_, {}, [&](std::chrono::milliseconds wait) {
    pauses.push_back(wait);
    auto held = state().lock();  // free between transactions
    ASSERT_TRUE(held);
    // As device sync brings a restore made elsewhere: no audit record, no sync change of its own.
    if (pauses.size() == 1) {
      ASSERT_TRUE(apply_trash_move_from_sync(**held, oldest_first.back(), std::nullopt).value_or(false));
    }
  });
  ASSERT_TRUE(uploaded) << uploaded.error();
  // One after each full transaction: the one restored leaves the last short or empty.
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>((kTrashed - 1) / kTrashPurgeBatch, kTrashPurgePause));
  EXPECT_EQ(meeting_ids(), (Ids{"live", oldest_first.back()}));
  Ids purged(oldest_first.begin(), oldest_first.end() - 1);
  expect_audited_and_no_sync(purged);
  Ids with_video;
  for (size_t i = 0; i < purged.size(); i += 3) with_video.push_back(purged[i]);
  EXPECT_EQ(*uploaded, with_video);
  EXPECT_TRUE(log.contains(fmt::format("info cleanup_expired_trash: purged {} meeting(s) past the 30-day trash hold "
                                       "({} with R2 objects to purge)\n",
                                       purged.size(), with_video.size())))
      << log.text();
  for (const auto& id : purged) EXPECT_FALSE(present(app_.recordings_dir() / (id + ".wav"))) << id;
  EXPECT_TRUE(present(app_.recordings_dir() / (oldest_first.back() + ".wav")));
}

// While the purge waits for the store behind another connection's
// transaction (a back-fill's batch at start-up), the shared connection
// stays free: a command borrows it meanwhile, and the purge goes on once
// that transaction ends.
TEST_F(TrashPurge, WaitsForTheStoreWithoutHoldingTheSharedConnection) {
  for (int i = 0; i < static_cast<int>(kTrashPurgeBatch) + 1; ++i) {
    add_trashed("t" + std::to_string(i), now_ - kTrashHold - std::chrono::hours(i + 1), false);
  }
  add({.id = "live"});
  DbState& shared = state();
  auto other = Connection::open((*shared.lock())->file_name());
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->exec_batch("BEGIN IMMEDIATE"));  // holds the store's write lock
  std::atomic<bool> purge_over{false};
  std::expected<std::vector<std::string>, std::string> uploaded;
  std::thread purge([&] {
    uploaded = cleanup_expired_trash(shared, app_.folders(), now_);
    purge_over = true;
  });
  while (db::writers_waiting() == 0 && !purge_over.load()) std::this_thread::yield();
  {
    auto held = shared.lock();  // a command meanwhile
    ASSERT_TRUE(held);
    EXPECT_FALSE(purge_over.load()) << "the purge gave up, or held the shared connection while it waited";
    EXPECT_EQ(scalar(**held, "SELECT COUNT(*) FROM meetings"), std::to_string(kTrashPurgeBatch + 2));
  }
  ASSERT_TRUE(other->exec_batch("COMMIT"));
  purge.join();
  ASSERT_TRUE(uploaded) << uploaded.error();
  EXPECT_EQ(meeting_ids(), Ids{"live"});
}

// A writer that has to wait for the store while the purge runs (a command
// holding the shared connection, which every other command then waits for)
// waits for the transaction under way, not for one after the other. Each
// look counts the meetings as it asks for the store and once it has it; one
// that asked just as a transaction committed may see the next one go too.
TEST_F(TrashPurge, AWriterWaitingDuringThePurgeGoesInBeforeTheNextTransaction) {
  constexpr int kTrashed = static_cast<int>(kTrashPurgeBatch) * 40;
  for (int i = 0; i < kTrashed; ++i) {
    add_trashed(fmt::format("t{:03}", i), now_ - kTrashHold - std::chrono::hours(i + 1), false);
  }
  DbState& shared = state();
  std::atomic<bool> done{false};
  std::thread purge([&] {
    EXPECT_TRUE(cleanup_expired_trash(shared, app_.folders(), now_));  // no pause between transactions
    done = true;
  });
  std::vector<std::pair<int, int>> waited;  // meetings left as a writer asked, and once it wrote
  bool failed = false;
  while (!done.load() && !failed) {
    auto held = shared.lock();
    if (!held) break;
    Connection& conn = **held;
    const int before = std::stoi(scalar(conn, "SELECT COUNT(*) FROM meetings"));
    auto write = Transaction::begin(conn, Transaction::Mode::Immediate);
    if (!write) {
      ADD_FAILURE() << write.error().message();
      break;
    }
    const int after = std::stoi(scalar(conn, "SELECT COUNT(*) FROM meetings"));
    failed = !conn.execute("INSERT INTO preferences (key, value) VALUES ('look', ?1) "
                           "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                           int64_t{after}) ||
             !write->commit();
    if (before > after) waited.emplace_back(before, after);
  }
  purge.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(meeting_ids(), Ids{});
  ASSERT_FALSE(waited.empty()) << "no writer met a transaction under way";
  // Rows left count down: each look's progress is before - after.
  std::vector<std::pair<int, int>> removed;
  for (const auto& [before, after] : waited) removed.emplace_back(after, before);
  EXPECT_LE(quil::testing::typical_progress_while_waiting(removed), 2 * static_cast<int>(kTrashPurgeBatch));
}

// A stop asked for (the application quits) ends the purge after the
// transaction under way; the next start purges the rest.
TEST_F(TrashPurge, AStopEndsItBetweenTransactionsAndTheNextStartPurgesTheRest) {
  constexpr int kTrashed = static_cast<int>(kTrashPurgeBatch) + 1;
  for (int i = 0; i < kTrashed; ++i) {
    add_trashed("t" + std::to_string(i), now_ - kTrashHold - std::chrono::hours(kTrashed - i), false);
  }
  LogCapture log("quil::db");
  std::stop_source quitting;
  ASSERT_TRUE(cleanup_expired_trash(state(), app_.folders(), now_, quitting.get_token(),
                                    [&](std::chrono::milliseconds) { quitting.request_stop(); }));
  EXPECT_EQ(meeting_ids(), (Ids{"t" + std::to_string(kTrashed - 1)}));
  EXPECT_TRUE(log.contains(fmt::format("info cleanup_expired_trash: purged {} meeting(s) past the 30-day trash hold "
                                       "(0 with R2 objects to purge)\n",
                                       kTrashPurgeBatch)))
      << log.text();
  ASSERT_TRUE(cleanup_expired_trash(state(), app_.folders(), now_));
  EXPECT_EQ(meeting_ids(), Ids{});
}

TEST_F(TrashPurge, TheStartUpCheckSaysWhetherAnyMeetingIsPastItsHold) {
  add_trashed("second-later", now_ - kTrashHold + 1s, false);
  add({.id = "live"});
  EXPECT_FALSE(expired_trash_waits(state(), now_).value());
  EXPECT_TRUE(expired_trash_waits(state(), now_ + 1s).value());
  EXPECT_EQ(meeting_ids(), (Ids{"live", "second-later"}));  // the check deletes nothing
}

// A file whose removal fails for a reason that may pass keeps its meeting
// on the list; a later start removes it and clears the list.
TEST_F(Purge, AFileThatCouldNotGoIsRemovedByALaterStart) {
  const fs::path stuck = app_.video_dir() / "m1.mp4";
  fs::create_directories(stuck / "in-the-way");  // a folder where the video was: remove_file refuses it
  add({.id = "m1", .status = "error", .duration_sec = 2, .audio_path = app_.audio_file("m1"),
       .video_path = stuck.string()});
  LogCapture log("quil::db");
  ASSERT_TRUE(cleanup_short_error_meetings(state(), app_.folders()));
  EXPECT_TRUE(meeting_ids().empty());
  EXPECT_FALSE(present(app_.recordings_dir() / "m1.wav"));
  EXPECT_EQ(pending_removals(), "1");
  EXPECT_TRUE(log.contains("warning file removal for meeting m1 left 1 file(s) for the next start\n")) << log.text();

  fs::remove_all(stuck);
  write_file(stuck);
  ASSERT_TRUE(finish_pending_removals(state(), app_.folders()));
  EXPECT_FALSE(present(stuck));
  EXPECT_EQ(pending_removals(), "0");
  EXPECT_TRUE(log.contains("info finished 1 pending file removal(s) of deleted meetings\n")) << log.text();
}

TEST_F(Purge, AnEmptyStoreSaysNothing) {
  LogCapture log("quil::db");
  EXPECT_TRUE(finish_pending_removals(state(), app_.folders()));
  EXPECT_TRUE(cleanup_short_error_meetings(state(), app_.folders()).value().empty());
  EXPECT_TRUE(cleanup_expired_trash(state(), app_.folders(), std::chrono::system_clock::now()).value().empty());
  EXPECT_FALSE(expired_trash_waits(state(), std::chrono::system_clock::now()).value());
  EXPECT_EQ(log.text(), "");
}

TEST_F(Purge, QueryFailuresAreOnlyLogged) {
  auto blank = Connection::open((app_.path() / "blank.db").string());
  ASSERT_TRUE(blank);
  DbState state(std::move(*blank));
  LogCapture log("quil::db");
  EXPECT_TRUE(cleanup_short_error_meetings(state, app_.folders()).value().empty());
  EXPECT_TRUE(cleanup_expired_trash(state, app_.folders(), std::chrono::system_clock::now()).value().empty());
  EXPECT_FALSE(expired_trash_waits(state, std::chrono::system_clock::now()).value());
  EXPECT_TRUE(finish_pending_removals(state, app_.folders()));
  EXPECT_TRUE(log.contains("warning cleanup: failed to query short error meetings: no such table: meetings\n"))
      << log.text();
  EXPECT_TRUE(log.contains("warning pending file removals: no such table: pending_media_removals\n")) << log.text();
  EXPECT_TRUE(log.contains("warning cleanup_expired_trash: failed to query trashed meetings: no such table: "
                           "meetings\n"))
      << log.text();
}

TEST_F(Purge, ABrokenLockStopsStartUp) {
  quil::testing::break_lock(state());
  EXPECT_EQ(cleanup_short_error_meetings(state(), app_.folders()).error(), "failed to lock DB for cleanup");
  EXPECT_EQ(cleanup_expired_trash(state(), app_.folders(), std::chrono::system_clock::now()).error(),
            "failed to lock DB for trash cleanup");
  EXPECT_EQ(expired_trash_waits(state(), std::chrono::system_clock::now()).error(), "failed to lock DB for trash cleanup");
  EXPECT_EQ(finish_pending_removals(state(), app_.folders()).error(), "failed to lock DB for pending file removals");
}

}  // namespace
}  // namespace quil::library
