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
    std::optional<std::string> speaker;
    double start = 0, end = 0;
    std::string text;
    if (auto read = db::read_row(*stmt, speaker, start, end, text); !read) return bad_row(read.error());
    auto name = who.open(std::move(speaker), stmt->column_opt_text(4));
    if (!name) return bad_row(name.error());
    auto plain = protect.open(std::move(text), stmt->column_opt_text(5));
    if (!plain) return bad_row(plain.error());
    rows.push_back({.speaker = std::move(*name), .start_sec = start, .end_sec = end, .text = std::move(*plain),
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

std::expected<PulledSegment, std::string> merge_pulled_segment(db::Connection& conn, std::string_view meeting_id,
                                                               const nlohmann::json& row) {
  const auto text_of = [&row](std::string_view member) -> std::optional<std::string> {
    auto it = row.find(member);
    if (it == row.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto number_of = [&row](std::string_view member) -> std::optional<double> {
    auto it = row.find(member);
    if (it == row.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  const auto step_error = [](std::string_view step, const db::DbError& e) { return fmt::format("{}: {}", step, e.message()); };
  const auto edited = row.find("is_edited");
  const int is_edited = edited != row.end() && edited->is_boolean() && edited->get<bool>() ? 1 : 0;
  const std::string key = text_of("sync_id").value_or("");
  const std::string incoming_time = text_of("updated_at").value_or("");
  if (auto it = row.find("deleted_at"); it != row.end() && !it->is_null()) {
    auto removed = conn.execute("DELETE FROM segments WHERE sync_id = ?1 AND meeting_id = ?2", key, meeting_id);
    if (!removed) return std::unexpected(step_error("apply_segment delete", removed.error()));
    return *removed > 0 ? PulledSegment::Written : PulledSegment::Unchanged;
  }
  auto stmt = conn.prepare_cached("SELECT updated_at, meeting_id FROM segments WHERE sync_id = ?1");
  if (!stmt) return std::unexpected(step_error("apply_segment lookup", stmt.error()));
  (*stmt)->bind(1, key);
  auto found = (*stmt)->step();
  if (!found) {
    (*stmt)->reset();
    return std::unexpected(step_error("apply_segment lookup", found.error()));
  }
  const bool exists = *found;
  const std::string local_time = exists ? (*stmt)->column_text(0) : "";
  const bool other_meeting = exists && (*stmt)->column_text(1) != meeting_id;
  (*stmt)->reset();
  if (other_meeting) return PulledSegment::Foreign;

  const db::ProtectedFields protect(conn, {db::ProtectedColumn::SegmentText, db::ProtectedColumn::SegmentSpeaker});
  const auto text = text_of("text");
  const auto speaker = text_of("speaker");
  if (exists) {
    // Newer means greater byte by byte; equal is not newer.
    if (!(incoming_time > local_time)) return PulledSegment::Unchanged;
    auto update = conn.prepare_cached(
        fmt::format("UPDATE segments SET is_edited = ?2, updated_at = ?3, {} WHERE sync_id = ?1", protect.assignments(4)));
    if (!update) return std::unexpected(step_error("apply_segment update", update.error()));
    (*update)->bind_all(key, is_edited, incoming_time);
    auto done = protect.bind(**update, 4, {text, speaker});
    if (done) done = (*update)->run();
    if (!done) {
      (*update)->reset();
      return std::unexpected(step_error("apply_segment update", done.error()));
    }
    return PulledSegment::Written;
  }
  auto insert = conn.prepare_cached(fmt::format(
      "INSERT INTO segments (meeting_id, start_sec, end_sec, sync_id, updated_at, is_edited, {}) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, {})",
      protect.columns(), protect.placeholders(7)));
  if (!insert) return std::unexpected(step_error("apply_segment insert", insert.error()));
  (*insert)->bind_all(meeting_id, number_of("start_sec"), number_of("end_sec"), key, incoming_time, is_edited);
  auto done = protect.bind(**insert, 7, {text, speaker});
  if (done) done = (*insert)->run();
  if (!done) {
    (*insert)->reset();
    return std::unexpected(step_error("apply_segment insert", done.error()));
  }
  return PulledSegment::Written;
}

}  // namespace quil::meetings
