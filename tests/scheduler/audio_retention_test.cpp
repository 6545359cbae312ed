#include "scheduler/audio_retention.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "preferences/preferences.hpp"
#include "support/app_data.hpp"
#include "support/broken_lock.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/meeting_rows.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::scheduler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quil::testing::AppDataDir;
using quil::testing::HeldOpen;
using quil::testing::LogCapture;
using quil::testing::MeetingRow;
using quil::testing::present;
using quil::testing::read_file;
using quil::testing::write_file;
using ::testing::UnorderedElementsAre;

constexpr size_t kMiB = 1'048'576;

util::SystemTime at(std::string_view rfc3339) { return *util::parse_rfc3339(rfc3339); }

// SQLite's own UTC form, as created_at holds it.
std::string sqlite_time(util::SystemTime t) {
  std::string text = util::to_rfc3339_seconds(t);
  text[10] = ' ';
  return text.substr(0, 19);
}

class SecureDelete : public ::testing::Test {
 protected:
  AppDataDir app_;
  quil::testing::TempDir elsewhere_;
};

TEST_F(SecureDelete, OverwritesTheWholeLengthWithZerosThenRemoves) {
  // One byte, one and a half buffers (a full chunk and a half one), three full chunks.
  for (size_t size : {size_t{1}, kMiB + kMiB / 2, 3 * kMiB}) {
    const fs::path wav = write_file(app_.recordings_dir() / "m1.wav", std::string(size, 'A'));
    HeldOpen same_file(wav);
    ASSERT_TRUE(secure_delete(app_.folders(), wav.string())) << size;
    EXPECT_FALSE(present(wav));
    EXPECT_EQ(same_file.content(), std::string(size, '\0')) << size;
  }
}

TEST_F(SecureDelete, AnEmptyFileIsRemovedWithoutAnyWrite) {
  const fs::path wav = write_file(app_.recordings_dir() / "m1.wav", "");
  fs::last_write_time(wav, fs::file_time_type::clock::now() - 24h);
  HeldOpen same_file(wav);
  const int64_t before = same_file.modified_ns();
  ASSERT_TRUE(secure_delete(app_.folders(), wav.string()));
  EXPECT_FALSE(present(wav));
  EXPECT_EQ(same_file.modified_ns(), before);  // a write, even of nothing, would move it
}

// A recording hard-linked to a file elsewhere (the user's own copy, say)
// is one file with two names: zeroing it would destroy the other name's
// contents, so only the name in the recordings folder goes.
TEST_F(SecureDelete, AFileWithAnotherNameIsOnlyUnlinked) {
  const fs::path own = write_file(elsewhere_.path() / "keep.wav", "the user's own recording");
  const fs::path wav = app_.recordings_dir() / "m1.wav";
  fs::create_hard_link(own, wav);
  ASSERT_TRUE(secure_delete(app_.folders(), wav.string()));
  EXPECT_FALSE(present(wav));
  EXPECT_EQ(read_file(own), "the user's own recording");
  EXPECT_EQ(fs::hard_link_count(own), 1u);
}

TEST_F(SecureDelete, AMissingFileGivesTheSystemsText) {
  const std::string wav = (app_.recordings_dir() / "never-written.wav").string();
  auto deleted = secure_delete(app_.folders(), wav);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), "Failed to delete " + wav + ": No such file or directory");
}

TEST_F(SecureDelete, NeverWritesOutsideTheRecordingsFolders) {
  const fs::path own = write_file(elsewhere_.path() / "own.wav", "the user's own recording");
  auto outside = secure_delete(app_.folders(), own.string());
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "Failed to delete " + own.string() + ": outside the recordings folders");
  EXPECT_EQ(read_file(own), "the user's own recording");

  const fs::path link = app_.recordings_dir() / "m1.wav";
  fs::create_symlink(own, link);
  auto linked = secure_delete(app_.folders(), link.string());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "Failed to delete " + link.string() + ": a symbolic link is not followed");
  EXPECT_EQ(read_file(own), "the user's own recording");
  EXPECT_TRUE(fs::is_symlink(link));
}

class AudioRetention : public ::testing::Test {
 protected:
  void SetUp() override { conn_ = quil::testing::open_store(app_.path()); }

  // A finished meeting with a recording on disk, created `age` before now_.
  void add_old(const std::string& id, std::chrono::seconds age, std::optional<std::string> status = "ready") {
    quil::testing::insert_meeting_row(conn_, MeetingRow{.id = id, .status = std::move(status),
                                                        .audio_path = app_.audio_file(id),
                                                        .created_at = sqlite_time(now_ - age)});
  }
  std::string stored_path(const std::string& id) {
    auto stmt = conn_.prepare("SELECT COALESCE(audio_path, '<null>') FROM meetings WHERE id = ?1");
    stmt->bind(1, id);
    return stmt->step().value_or(false) ? stmt->column_text(0) : "<no row>";
  }
  fs::path wav(const std::string& id) { return app_.recordings_dir() / (id + ".wav"); }
  std::expected<CleanupResult, std::string> run(int64_t days) {
    return cleanup_old_audio(conn_, app_.folders(), days, now_);
  }

  AppDataDir app_;
  db::Connection conn_;
  const util::SystemTime now_ = at("2025-03-31T12:00:00+00:00");
};

constexpr auto kDay = std::chrono::seconds(86'400);

TEST_F(AudioRetention, RemovesRecordingsOfFinishedLiveMeetingsOldEnough) {
  add_old("old", 40 * kDay);
  add_old("at-limit", 30 * kDay);
  add_old("second-later", 30 * kDay - 1s);
  add_old("young", 1 * kDay);
  add_old("failed", 40 * kDay, "error");
  add_old("no-status", 40 * kDay, std::nullopt);
  add_old("trashed", 400 * kDay);
  quil::testing::exec(conn_, "UPDATE meetings SET deleted_at = '2025-01-01T00:00:00+00:00' WHERE id = 'trashed'");
  // Still being written or transcribed: never taken away mid-way.
  add_old("recording", 40 * kDay, "recording");
  add_old("processing", 40 * kDay, "processing");
  quil::testing::insert_meeting_row(
      conn_, MeetingRow{.id = "empty-path", .audio_path = "", .created_at = sqlite_time(now_ - 40 * kDay)});
  quil::testing::insert_meeting_row(conn_, MeetingRow{.id = "removed-by-hand",
                                                      .audio_path = wav("removed-by-hand").string(),
                                                      .created_at = sqlite_time(now_ - 40 * kDay)});
  LogCapture log("quil::scheduler");

  auto result = run(30);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->files_deleted, 4u);
  EXPECT_THAT(result->meeting_ids,
              UnorderedElementsAre("old", "at-limit", "failed", "no-status", "removed-by-hand"));
  EXPECT_EQ(result->retention_days, 30);
  for (std::string id : {"old", "at-limit", "failed", "no-status", "removed-by-hand"}) {
    EXPECT_EQ(stored_path(id), "<null>") << id;
    EXPECT_FALSE(present(wav(id))) << id;
  }
  for (std::string id : {"second-later", "young", "trashed", "recording", "processing"}) {
    EXPECT_EQ(stored_path(id), wav(id).string()) << id;
    EXPECT_EQ(read_file(wav(id)), "RIFF" + id + "WAVE") << id;
  }
  EXPECT_EQ(stored_path("empty-path"), "");
  EXPECT_TRUE(log.contains("info Audio cleanup: securely deleted file '" + wav("old").string() +
                           "' for meeting old\n"));
  EXPECT_TRUE(log.contains("info Audio cleanup: file '" + wav("removed-by-hand").string() +
                           "' already missing for meeting removed-by-hand, clearing reference\n"));
  EXPECT_TRUE(log.contains("info Audio cleanup complete: 4 files deleted, 5 meetings updated (retention=30d)\n"))
      << log.text();
}

TEST_F(AudioRetention, ZeroDaysTakesEveryRecordingUpToTheCurrentSecond) {
  add_old("now", 0s);
  add_old("next-second", -1s);
  auto result = run(0);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->meeting_ids, std::vector<std::string>{"now"});
  EXPECT_FALSE(present(wav("now")));
  EXPECT_TRUE(present(wav("next-second")));
}

TEST_F(AudioRetention, NegativeRetentionKeepsEverythingForEver) {
  add_old("ancient", 3650 * kDay);
  const std::string before = quil::testing::dump(conn_);
  for (int64_t days : {-1, -30}) {
    LogCapture log("quil::scheduler");
    auto result = run(days);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (CleanupResult{.files_deleted = 0, .meeting_ids = {}, .retention_days = days}));
    EXPECT_TRUE(log.contains("info Audio cleanup: retention is permanent (-1), skipping\n")) << log.text();
  }
  EXPECT_EQ(quil::testing::dump(conn_), before);
  EXPECT_TRUE(present(wav("ancient")));
}

TEST_F(AudioRetention, AFileItMayNotTouchStaysButIsNoLongerReferenced) {
  quil::testing::TempDir elsewhere;
  const fs::path own = write_file(elsewhere.path() / "own.wav", "the user's own recording");
  const fs::path link = app_.recordings_dir() / "linked.wav";
  fs::create_symlink(own, link);
  for (const auto& [id, path] : {std::pair{"outside", own}, std::pair{"linked", link}}) {
    quil::testing::insert_meeting_row(
        conn_, MeetingRow{.id = id, .audio_path = path.string(), .created_at = sqlite_time(now_ - 40 * kDay)});
  }
  LogCapture log("quil::scheduler");
  auto result = run(30);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->files_deleted, 0u);
  EXPECT_THAT(result->meeting_ids, UnorderedElementsAre("outside", "linked"));
  EXPECT_EQ(read_file(own), "the user's own recording");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(stored_path("outside"), "<null>");
  EXPECT_TRUE(log.contains("warning Audio cleanup: failed to securely delete '" + own.string() +
                           "' for meeting outside: Failed to delete " + own.string() +
                           ": outside the recordings folders\n"))
      << log.text();
}

TEST_F(AudioRetention, AFailedClearStopsTheRunAndKeepsTheEarlierClears) {
  for (std::string id : {"m1", "m2", "m3"}) add_old(id, 40 * kDay);
  quil::testing::exec(conn_, "CREATE TRIGGER frozen BEFORE UPDATE OF audio_path ON meetings WHEN old.id = 'm2' "
                             "BEGIN SELECT RAISE(ABORT, 'meeting m2 is frozen'); END");
  auto result = run(30);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to clear audio_path for meeting m2: meeting m2 is frozen");
  EXPECT_EQ(stored_path("m1"), "<null>");
  EXPECT_EQ(stored_path("m2"), wav("m2").string());
  EXPECT_FALSE(present(wav("m2")));  // its file went before the failed clear
  EXPECT_EQ(stored_path("m3"), wav("m3").string());
  EXPECT_TRUE(present(wav("m3")));
}

TEST_F(AudioRetention, AStoreWithoutMeetingsCannotBeQueried) {
  auto blank = db::Connection::open((app_.path() / "blank.db").string());
  ASSERT_TRUE(blank);
  auto result = cleanup_old_audio(*blank, app_.folders(), 30, now_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to prepare cleanup query: no such table: meetings");
}

TEST_F(AudioRetention, JsonFormKeepsFieldOrder) {
  CleanupResult result{.files_deleted = 2, .meeting_ids = {"b", "a"}, .retention_days = 7};
  EXPECT_EQ(compact_json(to_json(result)), R"({"files_deleted":2,"meeting_ids":["b","a"],"retention_days":7})");
}

class AudioRetentionCommand : public AudioRetention {
 protected:
  // The command reads the real clock, so ages are taken from it here.
  void add_aged(const std::string& id, std::chrono::seconds age) {
    MeetingRow row{.id = id, .audio_path = app_.audio_file(id),
                   .created_at = sqlite_time(std::chrono::system_clock::now() - age)};
    if (!state_) return quil::testing::insert_meeting_row(conn_, row);
    quil::testing::insert_meeting_row(**state_->lock(), row);
  }
  db::DbState& state() {
    if (!state_) state_.emplace(std::move(conn_));
    return *state_;
  }
  // The store's file as start-up reads it before the pass's thread starts.
  db::StoreFile file() { return {(app_.path() / db::kDbFileName).string(), nullptr}; }
  std::optional<db::DbState> state_;
};

TEST_F(AudioRetentionCommand, UsesTheStoredRetentionOrItsDefault) {
  add_aged("month-old", 31 * kDay);
  add_aged("week-old", 7 * kDay);
  auto by_default = cmd::cleanup_old_audio_cmd(state(), app_.folders());
  ASSERT_TRUE(by_default) << by_default.error();
  EXPECT_EQ(compact_json(*by_default), R"({"files_deleted":1,"meeting_ids":["month-old"],"retention_days":30})");

  ASSERT_TRUE(preferences::update_single_preference(**state().lock(), "audio_retention_days", "-1"));
  auto forever = cmd::cleanup_old_audio_cmd(state(), app_.folders());
  ASSERT_TRUE(forever) << forever.error();
  EXPECT_EQ(compact_json(*forever), R"({"files_deleted":0,"meeting_ids":[],"retention_days":-1})");
  EXPECT_TRUE(present(wav("week-old")));
}

// A row no write would accept (written by an older version, or by hand)
// counts as the default: a stored 0 must not take every recording.
TEST_F(AudioRetentionCommand, AStoredRetentionNoWriteAcceptsMeansTheDefault) {
  struct Case {
    const char* stored;
    int64_t used;
  } cases[] = {
      {"-2", 30}, {"-1", -1},   {"0", 30},    {"1", 1},      {"36500", 36500},
      {"36501", 30}, {"1.5", 30}, {R"("7")", 30}, {"null", 30},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const std::string month_old = fmt::format("month-old-{}", n), days_old = fmt::format("days-old-{}", n),
                      today = fmt::format("today-{}", n);
    ++n;
    add_aged(month_old, 31 * kDay);
    add_aged(days_old, 2 * kDay);
    add_aged(today, 0s);
    quil::testing::exec(**state().lock(), fmt::format("INSERT OR REPLACE INTO preferences (key, value) VALUES "
                                                      "('audio_retention_days', '{}')",
                                                      c.stored));
    LogCapture log("quil::preferences");
    auto result = cmd::cleanup_old_audio_cmd(state(), app_.folders());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["retention_days"], c.used);
    EXPECT_EQ(present(wav(month_old)), c.used < 0 || c.used > 31);
    EXPECT_EQ(present(wav(days_old)), c.used != 1);
    EXPECT_TRUE(present(wav(today)));
    EXPECT_EQ(log.contains("warning"), c.used == 30) << log.text();
    // Clear what this case left, so the next one starts from its own meetings.
    quil::testing::exec(**state().lock(), "UPDATE meetings SET audio_path = NULL");
  }
}

TEST_F(AudioRetentionCommand, PassesOnPreferenceAndLockErrors) {
  quil::testing::exec(conn_, "DROP TABLE preferences");
  EXPECT_EQ(cmd::cleanup_old_audio_cmd(state(), app_.folders()).error().text(),
            "Failed to prepare preferences query: no such table: preferences");
  quil::testing::break_lock(state());
  EXPECT_EQ(cmd::cleanup_old_audio_cmd(state(), app_.folders()).error().text(),
            "Lock error: poisoned lock: another task failed inside");
}

TEST_F(AudioRetentionCommand, StartupRunLogsItsOutcome) {
  {
    LogCapture log("quil::scheduler");
    ASSERT_TRUE(run_startup_audio_cleanup(state(), file(), app_.folders(), 30));
    EXPECT_FALSE(log.contains("Startup audio cleanup")) << log.text();  // nothing to clean, nothing said
  }
  {
    add_aged("month-old", 31 * kDay);
    LogCapture log("quil::scheduler");
    ASSERT_TRUE(run_startup_audio_cleanup(state(), file(), app_.folders(), 30));
    EXPECT_TRUE(log.contains("info Startup audio cleanup: deleted 1 files for 1 meetings (retention=30d)\n"))
        << log.text();
  }
  {
    quil::testing::exec(**state().lock(), "ALTER TABLE meetings RENAME TO meetings_gone");
    LogCapture log("quil::scheduler");
    ASSERT_TRUE(run_startup_audio_cleanup(state(), file(), app_.folders(), 30));
    EXPECT_TRUE(log.contains("warning Startup audio cleanup failed: Failed to prepare cleanup query: no such table: "
                             "meetings\n"))
        << log.text();
  }
  quil::testing::break_lock(state());
  EXPECT_EQ(run_startup_audio_cleanup(state(), file(), app_.folders(), 30).error(), "failed to lock DB for audio cleanup");
}

// Overwriting a recording takes as long as its size: the start-up pass
// lists and removes recordings while another holder keeps the shared
// connection, and clears a reference only once it gets the connection.
TEST_F(AudioRetentionCommand, StartupRunRemovesFilesWhileAnotherHoldsTheSharedConnection) {
  for (const char* id : {"m1", "m2", "m3"}) add_aged(id, 40 * kDay);
  add_aged("recent", 2 * kDay);
  auto path_of = [](db::Connection& conn, const std::string& id) {
    return quil::testing::scalar(conn, "SELECT COALESCE(audio_path, '<null>') FROM meetings WHERE id = '" + id + "'");
  };
  std::optional<std::thread> pass;
  {
    auto held = state().lock();
    ASSERT_TRUE(held);
    pass.emplace([this, store = file()] { EXPECT_TRUE(run_startup_audio_cleanup(state(), store, app_.folders(), 30)); });
    EXPECT_TRUE(quil::testing::eventually(
        [&] { return !present(wav("m1")) || !present(wav("m2")) || !present(wav("m3")); }, 20s))
        << "the pass waited for the shared connection before its first file";
    for (const char* id : {"m1", "m2", "m3"}) EXPECT_EQ(path_of(**held, id), wav(id).string()) << id;
  }
  pass->join();
  for (const char* id : {"m1", "m2", "m3"}) EXPECT_EQ(path_of(**state().lock(), id), "<null>") << id;
  EXPECT_TRUE(present(wav("recent")));
}

}  // namespace
}  // namespace quil::scheduler
