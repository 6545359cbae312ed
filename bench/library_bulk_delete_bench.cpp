// The library's bulk commands beside the store's cheap commands: a store of
// 20,000 meetings with 10 transcript segments and a small audio file each;
// delete_meetings moves all 20,000 ids to the trash, then
// permanently_delete_meetings deletes 2,000 of them for good (rows, files). Beside
// each, one thread calls get_meeting on the shared connection and another
// create_tag on a connection of its own, one call after the other, until the
// bulk command answers. Goal: each looping command's p99 within 50 ms while
// a bulk command runs; the program exits 1 when one is missed or a call
// fails. Ratios: each bulk command's wall time to the plain work, the same
// rows changed (and files removed) in one transaction with nothing else
// running and nothing audited, announced or queued. The loops call with no
// pause, and the shared connection's lock is not fair: a loop that takes
// it again at once keeps a bulk command's next batch waiting, so the bulk
// commands take far longer here than beside a page's calls. Then the
// permanent deletion of the next 2,000 alone, without its pauses, which
// shows what its own statements cost (figures below).
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/store.hpp"
#include "audit/audit.hpp"
#include "db/db.hpp"
#include "latency.hpp"
#include "library/trash.hpp"
#include "meetings/meetings.hpp"
#include "ratio_reporter.hpp"
#include "recordings/folders.hpp"
#include "tags/commands.hpp"

namespace {

namespace fs = std::filesystem;
using quil::bench::require_fixture;

constexpr int kMeetings = 20'000;
constexpr int kDeletedForGood = 2'000;
constexpr int kSegmentsPerMeeting = 10;
constexpr double kGoalMs = 50.0;

std::string bulk_meeting_id(int n) { return fmt::format("bulk-{:05}", n); }

// Tags made by the loops of both runs, so each has a name of its own.
int tags_made = 0;

// A data folder holding the store and each meeting's audio file.
fs::path bulk_build_store() {
  std::string pattern = (fs::temp_directory_path() / "quil-bulk-delete-XXXXXX").string();
  require_fixture(::mkdtemp(pattern.data()) != nullptr, "temporary folder");
  const fs::path dir = pattern;
  auto conn = quil::app::open_store(dir);
  require_fixture(conn.has_value(), "open the store");
  // As the application's start-up makes it.
  require_fixture(quil::audit::create_audit_table(*conn).has_value(), "the audit table");
  const quil::recordings::RecordingFolders folders(dir);
  fs::create_directories(folders.recordings_dir());
  auto tx = quil::db::Transaction::begin(*conn);
  require_fixture(tx.has_value(), "begin");
  auto meeting = conn->prepare(
      "INSERT INTO meetings (id, title, date, status, duration_sec, audio_path) VALUES (?1, ?2, '2025-01-01', 'ready', 600, ?3)");
  auto segment = conn->prepare(
      "INSERT INTO segments (meeting_id, speaker, start_sec, end_sec, text, sync_id) VALUES (?1, 'A', ?2, ?3, ?4, ?5)");
  require_fixture(meeting && segment, "prepare");
  for (int m = 0; m < kMeetings; ++m) {
    const std::string id = bulk_meeting_id(m);
    const std::string audio = (folders.recordings_dir() / (id + ".wav")).string();
    std::ofstream(audio, std::ios::binary) << std::string(256, 'a');
    meeting->bind_all(id, "定例会議 " + id, audio);
    require_fixture(meeting->run().has_value(), "insert a meeting");
    meeting->reset();
    for (int s = 0; s < kSegmentsPerMeeting; ++s) {
      segment->bind_all(id, static_cast<double>(s), static_cast<double>(s + 1), "来期の予算について確認します",
                        fmt::format("{}-{}", id, s));
      require_fixture(segment->run().has_value(), "insert a segment");
      segment->reset();
    }
  }
  require_fixture(tx->commit().has_value(), "commit");
  return dir;
}

struct Loopers {
  std::vector<double> get_meeting_ms;
  std::vector<double> create_tag_ms;
  std::atomic<int> failures{0};
};

// Runs work while the two cheap commands loop beside it; work's wall time.
template <class Work>
double beside_loopers(quil::db::DbState& state, const fs::path& dir, Loopers& out, const Work& work) {
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      out.get_meeting_ms.push_back(quil::bench::time_ms([&] {
        if (!quil::meetings::cmd::get_meeting(state, bulk_meeting_id(kMeetings - 1))) ++out.failures;
      }));
    }
  });
  std::thread writer([&] {
    while (!done) {
      const int n = tags_made++;
      out.create_tag_ms.push_back(quil::bench::time_ms([&] {
        if (!quil::tags::cmd::create_tag(dir, fmt::format("タグ {}", n))) ++out.failures;
      }));
    }
  });
  const double ms = quil::bench::time_ms(work);
  done = true;
  reader.join();
  writer.join();
  return ms;
}

void print_loopers(const char* during, const Loopers& l, bool& missed) {
  for (const auto& [name, samples] : {std::pair{"get_meeting", &l.get_meeting_ms}, std::pair{"create_tag", &l.create_tag_ms}}) {
    const double p99 = quil::bench::percentile(*samples, 0.99);
    const double most = samples->empty() ? 0 : *std::max_element(samples->begin(), samples->end());
    std::printf("  %-12s beside %-28s calls %6zu  p50 %6.2f ms  p99 %6.2f ms  max %7.2f ms%s\n", name, during,
                samples->size(), quil::bench::percentile(*samples, 0.5), p99, most, p99 > kGoalMs ? "  MISSED" : "");
    if (p99 > kGoalMs) missed = true;
  }
  if (l.failures > 0) {
    std::printf("  FAILED: %d looping calls failed\n", l.failures.load());
    missed = true;
  }
}

// The plain work: the same rows changed in one transaction, alone.
double plain_trash(const fs::path& dir) {
  auto conn = quil::app::open_store(dir);
  require_fixture(conn.has_value(), "open the plain copy");
  return quil::bench::time_ms([&] {
    auto tx = quil::db::Transaction::begin(*conn);
    auto stmt = conn->prepare("UPDATE meetings SET deleted_at = ?1 WHERE id = ?2");
    for (int m = 0; m < kMeetings; ++m) {
      stmt->bind_all("2025-06-01T00:00:00.000000+00:00", bulk_meeting_id(m));
      require_fixture(stmt->run().has_value(), "plain update");
      stmt->reset();
    }
    require_fixture(tx->commit().has_value(), "plain commit");
  });
}

double plain_delete(const fs::path& dir) {
  auto conn = quil::app::open_store(dir);
  require_fixture(conn.has_value(), "open the plain copy");
  const quil::recordings::RecordingFolders folders(dir);
  return quil::bench::time_ms([&] {
    auto tx = quil::db::Transaction::begin(*conn);
    auto segments = conn->prepare("DELETE FROM segments WHERE meeting_id = ?1");
    auto meetings = conn->prepare("DELETE FROM meetings WHERE id = ?1");
    for (int m = 0; m < kDeletedForGood; ++m) {
      const std::string id = bulk_meeting_id(m);
      segments->bind_all(id);
      meetings->bind_all(id);
      require_fixture(segments->run().has_value() && meetings->run().has_value(), "plain delete");
      segments->reset();
      meetings->reset();
    }
    require_fixture(tx->commit().has_value(), "plain commit");
    for (int m = 0; m < kDeletedForGood; ++m) fs::remove(folders.recordings_dir() / (bulk_meeting_id(m) + ".wav"));
  });
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path dir = bulk_build_store();
  const fs::path plain_dir = fs::path(dir.string() + "-plain");
  fs::copy(dir, plain_dir, fs::copy_options::recursive);
  const double plain_trash_ms = plain_trash(plain_dir);
  const double plain_delete_ms = plain_delete(plain_dir);
  std::printf("plain work: trash %.0f ms, delete %.0f ms\n", plain_trash_ms, plain_delete_ms);

  auto conn = quil::app::open_store(dir);
  require_fixture(conn.has_value(), "open the store");
  quil::db::DbState state(std::move(*conn));
  std::vector<std::string> ids;
  for (int m = 0; m < kMeetings; ++m) ids.push_back(bulk_meeting_id(m));

  bool missed = false;
  std::printf("Bulk commands over %d meetings (goal: each looping command's p99 within %.0f ms):\n", kMeetings, kGoalMs);
  Loopers trash;
  const double trash_ms = beside_loopers(state, dir, trash, [&] {
    require_fixture(quil::library::cmd::delete_meetings(state, ids).has_value(), "delete_meetings");
  });
  std::printf("  delete_meetings of %d ids: %.0f ms; plain work %.0f ms; ratio x%.2f\n", kMeetings, trash_ms,
              plain_trash_ms, trash_ms / plain_trash_ms);
  print_loopers("delete_meetings", trash, missed);

  Loopers purge;
  const quil::recordings::RecordingFolders folders(dir);
  const std::vector<std::string> for_good(ids.begin(), ids.begin() + kDeletedForGood);
  const double purge_ms = beside_loopers(state, dir, purge, [&] {
    require_fixture(quil::library::cmd::permanently_delete_meetings(state, folders, {}, for_good).has_value(),
                    "permanently_delete_meetings");
  });
  std::printf("  permanently_delete_meetings of %d meetings: %.0f ms; plain work %.0f ms; ratio x%.2f\n", kDeletedForGood,
              purge_ms, plain_delete_ms, purge_ms / plain_delete_ms);
  print_loopers("permanently_delete_meetings", purge, missed);

  // The same command over the next 2,000 meetings with nothing beside it
  // and no pause between its batches: its own work, against the same
  // plain deletion.
  const std::vector<std::string> alone(ids.begin() + kDeletedForGood, ids.begin() + 2 * kDeletedForGood);
  const double alone_ms = quil::bench::time_ms([&] {
    require_fixture(
        quil::library::cmd::permanently_delete_meetings(state, folders, {}, alone, [](std::chrono::milliseconds) {})
            .has_value(),
        "permanently_delete_meetings alone");
  });
  std::printf("  permanently_delete_meetings of %d meetings alone, no pauses: %.0f ms; plain work %.0f ms; ratio x%.2f\n",
              kDeletedForGood, alone_ms, plain_delete_ms, alone_ms / plain_delete_ms);
  size_t files_left = 0;
  for (int m = 0; m < 2 * kDeletedForGood; ++m) files_left += fs::exists(folders.recordings_dir() / (bulk_meeting_id(m) + ".wav"));
  if (files_left > 0) {
    std::printf("FAILED: %zu audio files left\n", files_left);
    missed = true;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::remove_all(plain_dir, ec);
  return missed ? 1 : 0;
}
