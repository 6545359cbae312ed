#include "db/change_journal.hpp"

#include <cstdlib>
#include <optional>

#include "db/preference_accessors.hpp"
#include "db/protected_text.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace quil::db {
namespace {

std::string_view key_member(std::string_view table) {
  if (table == "notes") return "meeting_id";
  if (table == "segments") return "sync_id";
  return "id";
}

std::optional<SyncOp> parse_op(std::string_view text) {
  if (text == "insert") return SyncOp::Insert;
  if (text == "update") return SyncOp::Update;
  if (text == "delete") return SyncOp::Delete;
  return std::nullopt;
}

}  // namespace

std::string_view to_string(SyncOp op) {
  switch (op) {
    case SyncOp::Insert: return "insert";
    case SyncOp::Update: return "update";
    case SyncOp::Delete: return "delete";
  }
  return "insert";
}

bool journal_enabled(db::Connection& conn) {
  if (const char* env = std::getenv("QUIL_DEVICE_SYNC"); env != nullptr) {
    std::string_view value(env);
    if (value == "1" || util::ascii_lower(value) == "true") return true;
  }
  return db::get_device_sync_enabled(conn);
}

nlohmann::json merge_payload(std::string_view stored, const nlohmann::json& incoming) {
  auto parsed = util::parse_json(stored);
  if (!parsed) {
    util::logger("quil::sync")->warn("device sync: queued change unreadable, the new one replaces it: {}",
                                     parsed.error());
  }
  nlohmann::json merged = parsed && parsed->is_object() ? std::move(*parsed) : nlohmann::json::object();
  if (incoming.is_object()) {
    for (const auto& [name, value] : incoming.items()) merged[name] = value;
  }
  return merged;
}

std::expected<void, std::string> enqueue_change(db::Connection& conn, std::string_view table, SyncOp op,
                                                std::string_view key, const nlohmann::json& payload) {
  if (!journal_enabled(conn)) return {};
  const std::string now = util::now_rfc3339();
  nlohmann::json data = payload.is_object() ? payload : nlohmann::json::object();
  data[std::string(key_member(table))] = std::string(key);
  if (!conn.device_id().empty()) data["device_id"] = conn.device_id();
  if (!data.contains("updated_at")) data["updated_at"] = now;
  const std::string queue_id = fmt::format("{}:{}", table, key);

  // Runs once per stored segment, so the statements are kept prepared.
  // The payload carries the meeting's text, so data is a protected column.
  const db::ProtectedFields protect(conn, {db::ProtectedColumn::SyncQueueData});

  // A record queued for the first time has nothing to merge with: one
  // insert, no read (a new meeting's segments are all such records). Any
  // failure here is met again, and reported, by the full path below.
  if (auto fresh = conn.prepare_cached(fmt::format(
          "INSERT INTO sync_queue (id, table_name, operation, created_at, synced, {}) VALUES (?1, ?2, ?3, ?4, 0, {}) "
          "ON CONFLICT(id) DO NOTHING",
          protect.columns(), protect.placeholders(5)))) {
    (*fresh)->bind_all(queue_id, table, to_string(op), now);
    auto inserted = protect.bind(**fresh, 5, {compact_json(data)});
    if (inserted) inserted = (*fresh)->run();
    if (!inserted) {
      (*fresh)->reset();
    } else if (conn.changes() > 0) {
      return {};
    }
  }

  auto lookup = conn.prepare_cached(
      fmt::format("SELECT operation, {} FROM sync_queue WHERE id = ?1", protect.selected()));
  if (!lookup) return std::unexpected("enqueue_change lookup failed: " + lookup.error().message());
  db::Statement& read = **lookup;
  read.bind(1, queue_id);
  auto row = read.step();
  if (!row) return std::unexpected("enqueue_change lookup failed: " + row.error().message());

  SyncOp stored_op = op;
  nlohmann::json chosen = data;
  if (*row) {
    // An unknown stored operation counts as no prior change: the new one wins.
    std::optional<SyncOp> prior = parse_op(read.column_text(0));
    auto prior_data = protect.open(read, 1);
    if (!prior_data) {
      read.reset();
      return std::unexpected("enqueue_change lookup failed: " + prior_data.error().message());
    }
    const std::string stored = (*prior_data)[0].value_or("");
    if (op == SyncOp::Delete) {
      stored_op = SyncOp::Delete;
    } else if (prior == SyncOp::Insert) {
      stored_op = SyncOp::Insert;
      chosen = merge_payload(stored, data);
    } else if (prior == SyncOp::Update && op == SyncOp::Update) {
      chosen = merge_payload(stored, data);
    }
  }
  read.reset();

  auto upsert = conn.prepare_cached(fmt::format(
      "INSERT INTO sync_queue (id, table_name, operation, created_at, synced, {}) VALUES (?1, ?2, ?3, ?4, 0, {}) "
      "ON CONFLICT(id) DO UPDATE SET operation = excluded.operation, created_at = excluded.created_at, synced = 0, {}",
      protect.columns(), protect.placeholders(5), protect.excluded()));
  if (!upsert) return std::unexpected("enqueue_change failed: " + upsert.error().message());
  (*upsert)->bind_all(queue_id, table, to_string(stored_op), now);
  auto done = protect.bind(**upsert, 5, {compact_json(chosen)});
  if (done) done = (*upsert)->run();
  if (!done) {
    (*upsert)->reset();
    return std::unexpected("enqueue_change failed: " + done.error().message());
  }
  return {};
}

}  // namespace quil::db
