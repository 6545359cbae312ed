#include "meetings/recovery_rows.hpp"

#include <string_view>

#include <fmt/format.h>

namespace quil::meetings {
namespace {

template <class Row, class Convert>
std::expected<std::vector<Row>, std::string> read_rows(db::Connection& conn, std::string_view what,
                                                       std::string_view sql, Convert convert) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(fmt::format("recovery: failed to query {}: {}", what, stmt.error().message()));
  std::vector<Row> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(fmt::format("recovery: failed to iterate {}: {}", what, more.error().message()));
    if (!*more) break;
    if (auto row = convert(*stmt)) rows.push_back(std::move(*row));
  }
  return rows;
}

std::optional<RecoveryMeeting> read_id_and_title(const db::Statement& s) {
  RecoveryMeeting meeting;
  if (!db::read_row(s, meeting.id, meeting.title)) return std::nullopt;
  return meeting;
}

}  // namespace

std::expected<std::vector<RecoveryMeeting>, std::string> interrupted_recording_rows(db::Connection& conn) {
  return read_rows<RecoveryMeeting>(
      conn, "interrupted recordings", "SELECT id, title FROM meetings WHERE status = 'recording' AND deleted_at IS NULL",
      read_id_and_title);
}

std::expected<std::vector<RecoveryMeeting>, std::string> unsaved_recording_rows(db::Connection& conn) {
  return read_rows<RecoveryMeeting>(
      conn, "unsaved recordings",
      "SELECT id, title FROM meetings WHERE status = 'error' AND audio_path IS NULL AND deleted_at IS NULL",
      read_id_and_title);
}

std::expected<std::vector<ResumableMeeting>, std::string> resumable_processing_rows(db::Connection& conn) {
  return read_rows<ResumableMeeting>(
      conn, "processing meetings",
      "SELECT id, audio_path, title, duration_sec FROM meetings WHERE status = 'processing' "
      "AND audio_path IS NOT NULL AND deleted_at IS NULL",
      [](const db::Statement& s) -> std::optional<ResumableMeeting> {
        ResumableMeeting meeting;
        if (!db::read_row(s, meeting.id, meeting.audio_path, meeting.title, meeting.duration_sec)) return std::nullopt;
        return meeting;
      });
}

}  // namespace quil::meetings
