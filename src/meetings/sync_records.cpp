#include "meetings/sync_records.hpp"

#include <fmt/format.h>

#include "db/protected_text.hpp"
#include "util/json.hpp"

namespace quil::meetings {
namespace {

using db::ProtectedColumn;

nlohmann::json sync_record_text_or_null(const db::Statement& stmt, int column) {
  if (stmt.is_null(column)) return nullptr;
  return stmt.column_text(column);
}

// A list column holds JSON text; anything unreadable travels as null.
nlohmann::json sync_record_json_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  auto parsed = util::parse_json(*text);
  return parsed ? std::move(*parsed) : nlohmann::json(nullptr);
}

}  // namespace

std::expected<std::optional<nlohmann::json>, std::string> meeting_sync_record(db::Connection& conn,
                                                                              std::string_view id) {
  auto stmt = conn.prepare(
      "SELECT user_id, title, date, duration_sec, status, participants, created_at, deleted_at, updated_at "
      "FROM meetings WHERE id = ?1");
  if (!stmt) return std::unexpected("read meetings record: " + stmt.error().message());
  auto row = stmt->bind(1, id).step();
  if (!row) return std::unexpected("read meetings record: " + row.error().message());
  if (!*row) return std::nullopt;
  nlohmann::json out = {{"id", id}};
  const char* names[] = {"user_id", "title", "date", nullptr, "status", "participants", "created_at", "deleted_at",
                         "updated_at"};
  for (int i = 0; i < 9; ++i) {
    if (names[i] != nullptr) out[names[i]] = sync_record_text_or_null(*stmt, i);
  }
  out["duration_sec"] = stmt->is_null(3) ? nlohmann::json(nullptr) : nlohmann::json(stmt->column_int(3));
  if (out["updated_at"].is_null()) out.erase("updated_at");
  return out;
}

std::expected<std::optional<nlohmann::json>, std::string> segment_sync_record(db::Connection& conn,
                                                                              std::string_view sync_id) {
  const db::ProtectedFields protect(conn, {ProtectedColumn::SegmentText, ProtectedColumn::SegmentSpeaker});
  auto stmt = conn.prepare(fmt::format(
      "SELECT meeting_id, start_sec, end_sec, is_edited, updated_at, {} FROM segments WHERE sync_id = ?1",
      protect.selected()));
  if (!stmt) return std::unexpected("read segments record: " + stmt.error().message());
  auto row = stmt->bind(1, sync_id).step();
  if (!row) return std::unexpected("read segments record: " + row.error().message());
  if (!*row) return std::nullopt;
  auto plain = protect.open(*stmt, 5);
  if (!plain) return std::unexpected("read segments record: " + plain.error().message());
  nlohmann::json out = {{"sync_id", sync_id},
                        {"meeting_id", sync_record_text_or_null(*stmt, 0)},
                        {"start_sec", stmt->column_double(1)},
                        {"end_sec", stmt->column_double(2)},
                        {"is_edited", stmt->column_int(3) != 0},
                        {"text", (*plain)[0] ? nlohmann::json(*(*plain)[0]) : nlohmann::json(nullptr)},
                        {"speaker", (*plain)[1] ? nlohmann::json(*(*plain)[1]) : nlohmann::json(nullptr)}};
  if (!stmt->is_null(4)) out["updated_at"] = stmt->column_text(4);
  return out;
}

std::expected<std::optional<nlohmann::json>, std::string> notes_sync_record(db::Connection& conn,
                                                                            std::string_view meeting_id) {
  const db::ProtectedFields protect(
      conn, {ProtectedColumn::NotesSummary, ProtectedColumn::NotesDecisions, ProtectedColumn::NotesActionItems,
             ProtectedColumn::NotesKeyNumbers, ProtectedColumn::NotesSuggestions, ProtectedColumn::NotesEntities,
             ProtectedColumn::NotesOpenTopics});
  auto stmt = conn.prepare(fmt::format(
      "SELECT model, fields_updated_at, updated_at, {} FROM notes WHERE meeting_id = ?1", protect.selected()));
  if (!stmt) return std::unexpected("read notes record: " + stmt.error().message());
  auto row = stmt->bind(1, meeting_id).step();
  if (!row) return std::unexpected("read notes record: " + row.error().message());
  if (!*row) return std::nullopt;
  auto plain = protect.open(*stmt, 3);
  if (!plain) return std::unexpected("read notes record: " + plain.error().message());
  nlohmann::json out = {{"meeting_id", meeting_id}, {"model", sync_record_text_or_null(*stmt, 0)}};
  out["summary"] = (*plain)[0] ? nlohmann::json(*(*plain)[0]) : nlohmann::json(nullptr);
  const char* lists[] = {"decisions", "action_items", "key_numbers", "suggestions", "entities", "open_topics"};
  for (size_t i = 0; i < 6; ++i) out[lists[i]] = sync_record_json_or_null((*plain)[i + 1]);
  nlohmann::json stamps =
      stmt->is_null(1) ? nlohmann::json(nullptr) : sync_record_json_or_null(stmt->column_text(1));
  out["fields_updated_at"] = stamps.is_object() ? stamps : nlohmann::json::object();
  if (!stmt->is_null(2)) out["updated_at"] = stmt->column_text(2);
  return out;
}

}  // namespace quil::meetings
