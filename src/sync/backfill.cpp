#include "sync/backfill.hpp"

#include <vector>

#include "db/change_journal.hpp"
#include "db/protected_text.hpp"
#include "util/json.hpp"

namespace quil::sync {
namespace {

using db::ProtectedColumn;

nlohmann::json text_or_null(const db::Statement& stmt, int column) {
  if (stmt.is_null(column)) return nullptr;
  return stmt.column_text(column);
}

// A list column holds JSON text; anything unreadable travels as null.
nlohmann::json json_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  auto parsed = util::parse_json(*text);
  return parsed ? std::move(*parsed) : nlohmann::json(nullptr);
}

std::expected<std::optional<nlohmann::json>, std::string> meeting_payload(db::Connection& conn, std::string_view id) {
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
    if (names[i] != nullptr) out[names[i]] = text_or_null(*stmt, i);
  }
  out["duration_sec"] = stmt->is_null(3) ? nlohmann::json(nullptr) : nlohmann::json(stmt->column_int(3));
  if (out["updated_at"].is_null()) out.erase("updated_at");
  return out;
}

std::expected<std::optional<nlohmann::json>, std::string> segment_payload(db::Connection& conn, std::string_view id) {
  const db::ProtectedFields protect(conn, {ProtectedColumn::SegmentText, ProtectedColumn::SegmentSpeaker});
  auto stmt = conn.prepare(fmt::format(
      "SELECT meeting_id, start_sec, end_sec, is_edited, updated_at, {} FROM segments WHERE sync_id = ?1",
      protect.selected()));
  if (!stmt) return std::unexpected("read segments record: " + stmt.error().message());
  auto row = stmt->bind(1, id).step();
  if (!row) return std::unexpected("read segments record: " + row.error().message());
  if (!*row) return std::nullopt;
  auto plain = protect.open(*stmt, 5);
  if (!plain) return std::unexpected("read segments record: " + plain.error().message());
  nlohmann::json out = {{"sync_id", id},
                        {"meeting_id", text_or_null(*stmt, 0)},
                        {"start_sec", stmt->column_double(1)},
                        {"end_sec", stmt->column_double(2)},
                        {"is_edited", stmt->column_int(3) != 0},
                        {"text", (*plain)[0] ? nlohmann::json(*(*plain)[0]) : nlohmann::json(nullptr)},
                        {"speaker", (*plain)[1] ? nlohmann::json(*(*plain)[1]) : nlohmann::json(nullptr)}};
  if (!stmt->is_null(4)) out["updated_at"] = stmt->column_text(4);
  return out;
}

std::expected<std::optional<nlohmann::json>, std::string> notes_payload(db::Connection& conn, std::string_view id) {
  const db::ProtectedFields protect(
      conn, {ProtectedColumn::NotesSummary, ProtectedColumn::NotesDecisions, ProtectedColumn::NotesActionItems,
             ProtectedColumn::NotesKeyNumbers, ProtectedColumn::NotesSuggestions, ProtectedColumn::NotesEntities,
             ProtectedColumn::NotesOpenTopics});
  auto stmt = conn.prepare(fmt::format(
      "SELECT model, fields_updated_at, updated_at, {} FROM notes WHERE meeting_id = ?1", protect.selected()));
  if (!stmt) return std::unexpected("read notes record: " + stmt.error().message());
  auto row = stmt->bind(1, id).step();
  if (!row) return std::unexpected("read notes record: " + row.error().message());
  if (!*row) return std::nullopt;
  auto plain = protect.open(*stmt, 3);
  if (!plain) return std::unexpected("read notes record: " + plain.error().message());
  nlohmann::json out = {{"meeting_id", id}, {"model", text_or_null(*stmt, 0)}};
  out["summary"] = (*plain)[0] ? nlohmann::json(*(*plain)[0]) : nlohmann::json(nullptr);
  const char* lists[] = {"decisions", "action_items", "key_numbers", "suggestions", "entities", "open_topics"};
  for (size_t i = 0; i < 6; ++i) out[lists[i]] = json_or_null((*plain)[i + 1]);
  nlohmann::json stamps = stmt->is_null(1) ? nlohmann::json(nullptr) : json_or_null(stmt->column_text(1));
  out["fields_updated_at"] = stamps.is_object() ? stamps : nlohmann::json::object();
  if (!stmt->is_null(2)) out["updated_at"] = stmt->column_text(2);
  return out;
}

// The keys of a table's records with no queue row.
std::expected<std::vector<std::string>, std::string> unqueued_keys(db::Connection& conn, std::string_view table) {
  std::string sql;
  if (table == "meetings") {
    sql = "SELECT id FROM meetings m WHERE NOT EXISTS (SELECT 1 FROM sync_queue q WHERE q.id = 'meetings:' || m.id)";
  } else if (table == "segments") {
    sql = "SELECT s.sync_id FROM segments s WHERE s.sync_id IS NOT NULL AND s.sync_id <> '' AND NOT EXISTS "
          "(SELECT 1 FROM sync_queue q WHERE q.id = 'segments:' || s.sync_id) ORDER BY s.meeting_id, s.start_sec";
  } else {
    sql = "SELECT n.meeting_id FROM notes n WHERE NOT EXISTS (SELECT 1 FROM sync_queue q WHERE q.id = 'notes:' || "
          "n.meeting_id)";
  }
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error().message());
  std::vector<std::string> keys;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error().message());
    if (!*row) return keys;
    keys.push_back(stmt->column_text(0));
  }
}

}  // namespace

std::expected<std::optional<nlohmann::json>, std::string> record_payload(db::Connection& conn, std::string_view table,
                                                                         std::string_view key) {
  if (table == "meetings") return meeting_payload(conn, key);
  if (table == "segments") return segment_payload(conn, key);
  if (table == "notes") return notes_payload(conn, key);
  return std::nullopt;
}

std::expected<size_t, std::string> queue_unqueued_records(db::Connection& conn) {
  if (!db::journal_enabled(conn)) return 0;
  // The search runs at every sync and nearly always finds nothing: it reads
  // without the write lock, which is taken only when there is work.
  constexpr std::string_view kTables[] = {"meetings", "notes", "segments"};
  std::vector<std::string> keys[std::size(kTables)];
  bool any = false;
  for (size_t t = 0; t < std::size(kTables); ++t) {
    auto found = unqueued_keys(conn, kTables[t]);
    if (!found) return std::unexpected("queue unsynced records: " + found.error());
    keys[t] = std::move(*found);
    any = any || !keys[t].empty();
  }
  if (!any) return 0;
  auto tx = db::Transaction::begin(conn);
  if (!tx) return std::unexpected("queue unsynced records: " + tx.error().message());
  db::ChangeJournal journal(conn);
  size_t queued = 0;
  for (size_t t = 0; t < std::size(kTables); ++t) {
    const std::string_view table = kTables[t];
    for (const std::string& key : keys[t]) {
      auto payload = record_payload(conn, table, key);
      if (!payload) return std::unexpected("queue unsynced records: " + payload.error());
      if (!*payload) continue;
      auto done = journal.enqueue(table, db::SyncOp::Insert, key, std::move(**payload));
      if (!done) return std::unexpected("queue unsynced records: " + done.error());
      ++queued;
    }
  }
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected("queue unsynced records: " + committed.error().message());
  }
  return queued;
}

}  // namespace quil::sync
