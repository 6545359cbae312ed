#include "meetings/segment_rows.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

namespace quil::meetings {
namespace {

std::string rows_error(std::string_view context, const db::DbError& error) {
  return fmt::format("{}: {}", context, error.message());
}

std::unexpected<std::string> text_error(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

db::Result<int64_t> stored_segment_count(db::Connection& conn, std::string_view meeting_id) {
  auto stmt = conn.prepare("SELECT count(*) FROM segments WHERE meeting_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->bind(1, meeting_id).step();
  if (!row) return std::unexpected(row.error());
  return *row ? stmt->column_int(0) : 0;
}

std::expected<std::vector<TranscriptSegment>, std::string> transcript_for_notes(db::Connection& conn,
                                                                                std::string_view meeting_id) {
  // The texts in clear: an encrypted one that cannot be opened fails the
  // whole read, so no ciphertext is ever sent to a notes engine.
  const db::ProtectedText protect(conn, db::ProtectedColumn::SegmentText);
  const db::ProtectedText who(conn, db::ProtectedColumn::SegmentSpeaker);
  auto stmt = conn.prepare(fmt::format(
      "SELECT COALESCE(speaker,''), text, {}, {} FROM segments WHERE meeting_id = ?1 ORDER BY start_sec ASC",
      protect.nonce_or_null(), who.nonce_or_null()));
  if (!stmt) return text_error("Failed to prepare segments query: " + stmt.error().message());
  stmt->bind(1, meeting_id);
  std::vector<TranscriptSegment> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) {
      if (rows.empty()) return text_error("Failed to query segments: " + row.error().message());
      break;
    }
    if (!*row) break;
    auto speaker = stmt->required_text(0);
    auto text = stmt->required_text(1);
    if (!speaker || !text) continue;
    auto plain = protect.open(std::move(*text), stmt->column_opt_text(2));
    if (!plain) return text_error("Failed to query segments: " + plain.error().message());
    auto name = who.open(std::move(*speaker), stmt->column_opt_text(3));
    if (!name) return text_error("Failed to query segments: " + name.error().message());
    rows.push_back({.speaker = std::move(*name), .start_sec = 0, .end_sec = 0, .text = std::move(*plain),
                    .words = std::nullopt});
  }
  return rows;
}

std::expected<std::vector<TranscriptSegment>, std::string> load_segments(db::Connection& conn,
                                                                         std::string_view meeting_id) {
  const db::ProtectedText protect(conn, db::ProtectedColumn::SegmentText);
  const db::ProtectedText who(conn, db::ProtectedColumn::SegmentSpeaker);
  auto stmt = conn.prepare(fmt::format(
      "SELECT speaker, start_sec, end_sec, text, {}, {} FROM segments WHERE meeting_id = ?1 ORDER BY start_sec",
      who.nonce_or_null(), protect.nonce_or_null()));
  if (!stmt) return text_error("Failed to prepare segments query: " + stmt.error().message());
  if (sqlite3_bind_text(stmt->raw(), 1, meeting_id.data(), static_cast<int>(meeting_id.size()), SQLITE_TRANSIENT) !=
      SQLITE_OK) {
    return text_error("Failed to query segments: " + conn.last_error(SQLITE_ERROR).message());
  }
  std::vector<TranscriptSegment> rows;
  auto bad_row = [](const db::DbError& error) { return text_error("Failed to read segment row: " + error.message()); };
  for (;;) {
    auto row = stmt->step();
    if (!row) return bad_row(row.error());
    if (!*row) return rows;
    auto speaker = stmt->required_opt_text(0);
    if (!speaker) return bad_row(speaker.error());
    auto start = stmt->required_double(1);
    if (!start) return bad_row(start.error());
    auto end = stmt->required_double(2);
    if (!end) return bad_row(end.error());
    auto text = stmt->required_text(3);
    if (!text) return bad_row(text.error());
    auto name = who.open(std::move(*speaker), stmt->column_opt_text(4));
    if (!name) return bad_row(name.error());
    auto plain = protect.open(std::move(*text), stmt->column_opt_text(5));
    if (!plain) return bad_row(plain.error());
    rows.push_back({.speaker = std::move(*name), .start_sec = *start, .end_sec = *end, .text = std::move(*plain),
                    .words = std::nullopt});
  }
}

std::expected<std::vector<TranscriptSegment>, std::string> speaker_turns(db::Connection& conn,
                                                                         std::string_view meeting_id) {
  const db::ProtectedText who(conn, db::ProtectedColumn::SegmentSpeaker);
  auto stmt = conn.prepare(fmt::format(
      "SELECT speaker, start_sec, end_sec, {} FROM segments WHERE meeting_id = ?1 ORDER BY start_sec ASC",
      who.nonce_or_null()));
  if (!stmt) return std::unexpected(rows_error("segments prepare", stmt.error()));
  if (sqlite3_bind_text(stmt->raw(), 1, meeting_id.data(), static_cast<int>(meeting_id.size()), SQLITE_TRANSIENT) !=
      SQLITE_OK) {
    return std::unexpected(rows_error("segments query", conn.last_error(SQLITE_ERROR)));
  }
  auto seconds = [&](int column) -> std::optional<double> {
    const int type = stmt->column_type(column);
    if (type == SQLITE_NULL) return 0.0;
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return std::nullopt;
    return stmt->column_double(column);
  };
  std::vector<TranscriptSegment> turns;
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) return turns;
    auto speaker = stmt->required_opt_text(0);
    const auto start = seconds(1), end = seconds(2);
    if (!speaker || !start || !end) continue;
    auto name = who.open(std::move(*speaker), stmt->column_opt_text(3));
    if (!name) continue;
    turns.push_back({.speaker = std::move(*name), .start_sec = *start, .end_sec = *end, .text = {},
                     .words = std::nullopt});
  }
}

std::expected<LabelledSegments, std::string> segments_labelled(db::Connection& conn, const db::ProtectedText& speaker,
                                                               std::string_view meeting_id, std::string_view old_name) {
  auto stmt = conn.prepare(fmt::format("SELECT id, sync_id, speaker, {} FROM segments WHERE meeting_id = ?1 "
                                       "AND speaker IS NOT NULL",
                                       speaker.nonce_or_null()));
  if (!stmt) return std::unexpected(rows_error("prepare affected segments", stmt.error()));
  stmt->bind(1, meeting_id);
  LabelledSegments out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(rows_error("query affected segments", row.error()));
    if (!*row) return out;
    if (stmt->column_type(2) != SQLITE_TEXT) continue;
    auto name = speaker.open(stmt->column_text(2), stmt->column_opt_text(3));
    if (!name) return std::unexpected(rows_error("query affected segments", name.error()));
    if (*name != old_name) continue;
    out.ids.push_back(stmt->column_int(0));
    if (auto id = stmt->required_text(1)) out.sync_ids.push_back(std::move(*id));
  }
}

db::Result<int64_t> set_segment_speaker(db::Connection& conn, int64_t segment_id, std::string_view name,
                                        const std::string& now) {
  const db::ProtectedFields speaker(conn, {db::ProtectedColumn::SegmentSpeaker});
  auto stmt = conn.prepare(
      fmt::format("UPDATE segments SET updated_at = ?1, {} WHERE id = ?2", speaker.assignments(3)));
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(now, segment_id);
  if (auto bound = speaker.bind(*stmt, 3, {name}); !bound) return std::unexpected(bound.error());
  if (auto done = stmt->run(); !done) return std::unexpected(done.error());
  return conn.changes();
}

}  // namespace quil::meetings
