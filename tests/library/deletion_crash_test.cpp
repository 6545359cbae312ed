// A permanent deletion killed half-way (the process gets SIGKILL) must leave
// a store whose meetings still have their recordings. The kill is placed
// with SQLite's own hooks on the child's connection: the commit hook runs
// just before the deletion's transaction commits, the WAL hook just after,
// before any file is touched.
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "app/store.hpp"
#include "audit/audit.hpp"
#include "library/purge.hpp"
#include "library/trash.hpp"
#include "support/app_data.hpp"
#include "support/killed_child.hpp"
#include "support/meeting_rows.hpp"
#include "support/sql.hpp"

namespace quil::library {
using namespace quil::db;
namespace {

namespace fs = std::filesystem;
using quil::testing::AppDataDir;
using quil::testing::column;
using quil::testing::exec;
using quil::testing::present;
using quil::testing::read_file;
using quil::testing::write_file;
using Ids = std::vector<std::string>;

enum class KillPoint { BeforeCommit, AfterCommit };

void PrintTo(KillPoint point, std::ostream* os) {
  *os << (point == KillPoint::BeforeCommit ? "before the commit" : "after the commit");
}

// Shared with the hooks in the child process.
struct Tripwire {
  int report_fd = -1;
  KillPoint point = KillPoint::BeforeCommit;
  bool meeting_row_deleted = false;  // set once the deletion's transaction has removed a meeting row
};

void stop_here(const Tripwire& tripwire) { quil::testing::stop_at_tripwire(tripwire.report_fd); }

void on_update(void* arg, int op, const char*, const char* table, sqlite3_int64) {
  auto* tripwire = static_cast<Tripwire*>(arg);
  if (op == SQLITE_DELETE && std::string_view(table) == "meetings") tripwire->meeting_row_deleted = true;
}

int on_commit(void* arg) {
  auto* tripwire = static_cast<Tripwire*>(arg);
  if (tripwire->point == KillPoint::BeforeCommit && tripwire->meeting_row_deleted) stop_here(*tripwire);
  return 0;
}

int on_wal_commit(void* arg, sqlite3*, const char*, int) {
  auto* tripwire = static_cast<Tripwire*>(arg);
  if (tripwire->point == KillPoint::AfterCommit && tripwire->meeting_row_deleted) stop_here(*tripwire);
  return SQLITE_OK;
}

void run_child(const AppDataDir& app, KillPoint point, int report_fd, const Ids& ids) {
  auto conn = app::open_store(app.path());
  if (!conn) ::_exit(2);
  Tripwire tripwire{.report_fd = report_fd, .point = point};
  sqlite3_update_hook(conn->raw(), on_update, &tripwire);
  sqlite3_commit_hook(conn->raw(), on_commit, &tripwire);
  sqlite3_wal_hook(conn->raw(), on_wal_commit, &tripwire);
  DbState state(std::move(*conn));
  (void)cmd::permanently_delete_meetings(state, app.folders(), screen_recorder::VideoCloud{}, ids);
}

class KilledPermanentDeletion : public ::testing::TestWithParam<KillPoint> {
 protected:
  void SetUp() override {
    Connection conn = quil::testing::open_store(app_.path());
    ASSERT_TRUE(audit::create_audit_table(conn));
    for (const std::string& id : {std::string("gone-1"), std::string("gone-2"), std::string("kept")}) {
      quil::testing::insert_meeting_row(conn, {.id = id, .audio_path = app_.audio_file(id),
                                               .video_path = write_file(app_.video_dir() / (id + ".mp4"))});
      exec(conn, fmt::format("INSERT INTO segments (meeting_id, text, start_sec) VALUES ('{0}', '発言 {0}', 0);"
                             "INSERT INTO notes (id, meeting_id, summary) VALUES ('n-{0}', '{0}', '要約')",
                             id));
    }
  }  // closed before the child opens the store

  // Runs the deletion in a child and kills it at the tripwire.
  void delete_and_kill(KillPoint point, const Ids& ids) {
    ASSERT_TRUE(quil::testing::kill_at_tripwire([&](int report_fd) { run_child(app_, point, report_fd, ids); }));
  }

  AppDataDir app_;
};

TEST_P(KilledPermanentDeletion, LeavesEveryRemainingMeetingWithItsRecording) {
  const KillPoint point = GetParam();
  ASSERT_NO_FATAL_FAILURE(delete_and_kill(point, Ids{"gone-1", "gone-2"}));

  Connection conn = quil::testing::open_store(app_.path());
  EXPECT_EQ(quil::testing::scalar(conn, "PRAGMA integrity_check"), "ok");
  const Ids expected = point == KillPoint::BeforeCommit ? Ids{"gone-1", "gone-2", "kept"} : Ids{"kept"};
  EXPECT_EQ(column(conn, "SELECT id FROM meetings ORDER BY id"), expected);
  EXPECT_EQ(column(conn, "SELECT meeting_id FROM segments ORDER BY meeting_id"), expected);
  EXPECT_EQ(column(conn, "SELECT meeting_id FROM notes ORDER BY meeting_id"), expected);

  // Every meeting left still has its recording, untouched.
  for (const std::string& path : column(conn, "SELECT audio_path FROM meetings")) {
    const std::string id = fs::path(path).stem().string();
    EXPECT_EQ(read_file(path), "RIFF" + id + "WAVE") << path;
    EXPECT_TRUE(present(app_.video_dir() / (id + ".mp4"))) << id;
  }
  // A file whose row went is named by no meeting any more, so no later
  // operation (retention, purges, pages) can reach it through a meeting; it
  // is on the list of pending removals instead, written in the deletion's
  // own transaction.
  const Ids pending = column(conn, "SELECT meeting_id FROM pending_media_removals ORDER BY meeting_id");
  exec(conn, "CREATE TEMP TABLE pending_copy AS SELECT * FROM pending_media_removals; DELETE FROM pending_media_removals");
  const std::string store = quil::testing::dump(conn);
  exec(conn, "INSERT INTO pending_media_removals SELECT * FROM pending_copy");
  EXPECT_EQ(pending, point == KillPoint::BeforeCommit ? Ids{} : (Ids{"gone-1", "gone-2"}));
  for (const std::string gone : {"gone-1", "gone-2"}) {
    if (point == KillPoint::BeforeCommit) continue;
    const fs::path audio = app_.recordings_dir() / (gone + ".wav");
    EXPECT_TRUE(present(audio)) << "killed before its removal";
    EXPECT_EQ(store.find(audio.string()), std::string::npos) << gone;
    EXPECT_EQ(store.find((app_.video_dir() / (gone + ".mp4")).string()), std::string::npos) << gone;
  }

  // The next start finishes the removals: no file is left that no row names.
  DbState state(std::move(conn));
  ASSERT_TRUE(finish_pending_removals(state, app_.folders()));
  auto held = state.lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(quil::testing::scalar(**held, "SELECT COUNT(*) FROM pending_media_removals"), "0");
  const Ids kept = column(**held, "SELECT id FROM meetings ORDER BY id");
  for (const auto& dir : {app_.recordings_dir(), app_.video_dir()}) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      const std::string id = entry.path().filename().string().substr(0, entry.path().filename().string().find('.'));
      EXPECT_NE(std::find(kept.begin(), kept.end(), id), kept.end()) << entry.path() << " is named by no meeting";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AtEachSideOfTheCommit, KilledPermanentDeletion,
                         ::testing::Values(KillPoint::BeforeCommit, KillPoint::AfterCommit),
                         [](const auto& info) {
                           return info.param == KillPoint::BeforeCommit ? "BeforeCommit" : "AfterCommit";
                         });

}  // namespace
}  // namespace quil::library
