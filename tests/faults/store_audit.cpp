#include "store_audit.hpp"

#include <fmt/format.h>

#include <map>
#include <set>

#include "db/db.hpp"
#include "db/sqlite.hpp"

namespace quil::faults {

namespace {

namespace fs = std::filesystem;

// The store opened read-only, so a look never writes.
db::Connection open_for_audit(const fs::path& data_dir) {
  auto conn = db::Connection::open((data_dir / db::kDbFileName).string(), db::Connection::kReadOnlyFlags);
  if (!conn) throw std::runtime_error("store not readable: " + conn.error().message());
  return std::move(*conn);
}

std::vector<std::vector<std::string>> audit_rows(db::Connection& conn, std::string_view sql, int columns) {
  auto stmt = conn.prepare(sql);
  if (!stmt) throw std::runtime_error(std::string(sql) + ": " + stmt.error().message());
  std::vector<std::vector<std::string>> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) throw std::runtime_error(std::string(sql) + ": " + more.error().message());
    if (!*more) return rows;
    std::vector<std::string> row;
    for (int i = 0; i < columns; ++i) row.push_back(stmt->column_text(i));
    rows.push_back(std::move(row));
  }
}

std::string canonical_text(const fs::path& path) {
  std::error_code ec;
  auto resolved = fs::weakly_canonical(path, ec);
  return ec ? path.string() : resolved.string();
}

// The files a recording in progress leaves beside its audio; the next
// start turns them into the recording.
constexpr const char* kRecordingInProgressSuffixes[] = {".mic.spool", ".system.spool", ".headtrim", ".wav.partial"};

}  // namespace

StoreLook::StoreLook(const fs::path& data_dir) : conn_(open_for_audit(data_dir)) {}

std::vector<MeetingState> StoreLook::meetings() {
  std::vector<MeetingState> meetings;
  for (auto& row : audit_rows(conn_,
                              "SELECT id, COALESCE(status, ''), COALESCE(audio_path, ''), deleted_at IS NOT NULL, "
                              "(SELECT count(*) FROM segments s WHERE s.meeting_id = m.id), "
                              "(SELECT count(*) FROM notes n WHERE n.meeting_id = m.id) FROM meetings m ORDER BY id",
                              6)) {
    meetings.push_back({row[0], row[1], row[2], row[3] == "1", std::stoi(row[4]), std::stoi(row[5])});
  }
  return meetings;
}

int64_t StoreLook::trashed_meetings() {
  return std::stoll(audit_rows(conn_, "SELECT count(*) FROM meetings WHERE deleted_at IS NOT NULL", 1).at(0).at(0));
}

bool StoreLook::settled() {
  for (const auto& m : meetings()) {
    if (m.status == "recording" || m.status == "processing") return false;
    if (!m.trashed && m.status == "ready" && m.notes == 0) return false;
  }
  return true;
}

std::vector<MeetingState> read_meetings(const fs::path& data_dir) { return StoreLook(data_dir).meetings(); }

std::vector<std::string> unowned_files(const fs::path& data_dir) {
  auto conn = open_for_audit(data_dir);
  const fs::path recordings = data_dir / "recordings";
  // Every file a row accounts for, by canonical path.
  std::set<std::string> owned;
  for (const auto& m : read_meetings(data_dir)) {
    if (!m.audio_path.empty()) {
      owned.insert(canonical_text(m.audio_path));
      owned.insert(canonical_text(fs::path(m.audio_path).parent_path() / (m.id + ".spkdom.json")));
    }
    if (m.status == "recording") {
      for (const char* suffix : kRecordingInProgressSuffixes) owned.insert(canonical_text(recordings / (m.id + suffix)));
    }
  }
  for (auto& row : audit_rows(conn, "SELECT video_path FROM meetings WHERE video_path IS NOT NULL", 1)) {
    owned.insert(canonical_text(row[0]));
  }
  std::error_code ec;
  std::vector<std::string> unowned;
  for (auto it = fs::recursive_directory_iterator(recordings, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory()) continue;
    if (!owned.contains(canonical_text(it->path()))) unowned.push_back(it->path().filename().string());
  }
  if (ec) throw std::runtime_error("recordings folder not listed: " + ec.message());
  return unowned;
}

std::vector<std::string> store_faults(const fs::path& data_dir, int transcript_segments) {
  std::vector<std::string> faults;
  auto conn = open_for_audit(data_dir);
  for (auto& row : audit_rows(conn, "PRAGMA integrity_check", 1)) {
    if (row[0] != "ok") faults.push_back("integrity_check: " + row[0]);
  }
  for (auto& row : audit_rows(conn, "PRAGMA foreign_key_check", 3)) {
    faults.push_back(fmt::format("foreign key of {} row {} points to a missing {}", row[0], row[1], row[2]));
  }
  for (const auto& m : read_meetings(data_dir)) {
    std::error_code ec;
    if (!m.audio_path.empty() && !fs::is_regular_file(m.audio_path, ec)) {
      faults.push_back(fmt::format("meeting {} ({}) names missing audio {}", m.id, m.status, m.audio_path));
    }
    if (m.segments != 0 && m.segments != transcript_segments) {
      faults.push_back(fmt::format("meeting {} has {} segments, its transcript {}", m.id, m.segments, transcript_segments));
    }
    if (m.notes > 1) faults.push_back(fmt::format("meeting {} has {} notes rows", m.id, m.notes));
    if (!m.trashed && m.status == "ready" && (m.segments == 0 || m.notes == 0)) {
      faults.push_back(fmt::format("meeting {} is ready with {} segments and {} notes", m.id, m.segments, m.notes));
    }
  }
  const std::vector<std::string> unowned = unowned_files(data_dir);
  // A few names tell what kind of file is left; the count tells how many.
  constexpr size_t kNamed = 4;
  for (size_t i = 0; i < std::min(unowned.size(), kNamed); ++i) faults.push_back("no row owns recordings/" + unowned[i]);
  if (unowned.size() > kNamed) faults.push_back(fmt::format("... {} files in all that no row owns", unowned.size()));
  return faults;
}

}  // namespace quil::faults
