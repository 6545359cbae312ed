#include "sync/backfill.hpp"

#include <vector>

#include "db/change_journal.hpp"
#include "meetings/sync_records.hpp"

namespace quil::sync {
namespace {

// The keys of a table's records with no queue row.
std::expected<std::vector<std::string>, std::string> unqueued_keys(db::Connection& conn, std::string_view table) {
  std::string sql;
  if (table == "meetings") {
    sql = "SELECT id FROM meeting_basics m WHERE NOT EXISTS (SELECT 1 FROM sync_queue q WHERE q.id = 'meetings:' || "
          "m.id)";
  } else if (table == "segments") {
    sql = "SELECT s.sync_id FROM segment_keys s WHERE s.sync_id IS NOT NULL AND s.sync_id <> '' AND NOT EXISTS "
          "(SELECT 1 FROM sync_queue q WHERE q.id = 'segments:' || s.sync_id) ORDER BY s.meeting_id, s.start_sec";
  } else {
    sql = "SELECT n.meeting_id FROM notes_keys n WHERE NOT EXISTS (SELECT 1 FROM sync_queue q WHERE q.id = 'notes:' || "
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
  if (table == "meetings") return meetings::meeting_sync_record(conn, key);
  if (table == "segments") return meetings::segment_sync_record(conn, key);
  if (table == "notes") return meetings::notes_sync_record(conn, key);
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
