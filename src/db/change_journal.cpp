#include "db/change_journal.hpp"

#include <cstdlib>
#include <optional>

#include "db/preference_accessors.hpp"
#include "db/protected_text.hpp"
#include "util/json.hpp"
#include "util/json_writer.hpp"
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

ChangeJournal::ChangeJournal(db::Connection& conn) : conn_(conn), enabled_(journal_enabled(conn)) {
  if (!enabled_) return;
  // The payload carries the meeting's text, so data is a protected column.
  protect_.emplace(conn, std::initializer_list<db::ProtectedColumn>{db::ProtectedColumn::SyncQueueData});
  const std::string columns = protect_->columns();
  const std::string values = protect_->placeholders(5);
  insert_fresh_sql_ = fmt::format(
      "INSERT INTO sync_queue (id, table_name, operation, created_at, synced, {}) VALUES (?1, ?2, ?3, ?4, 0, {}) "
      "ON CONFLICT(id) DO NOTHING",
      columns, values);
  lookup_sql_ = fmt::format("SELECT operation, {} FROM sync_queue WHERE id = ?1", protect_->selected());
  upsert_sql_ = fmt::format(
      "INSERT INTO sync_queue (id, table_name, operation, created_at, synced, {}) VALUES (?1, ?2, ?3, ?4, 0, {}) "
      "ON CONFLICT(id) DO UPDATE SET operation = excluded.operation, created_at = excluded.created_at, synced = 0, {}",
      columns, values, protect_->excluded());
}

std::expected<void, std::string> ChangeJournal::enqueue(std::string_view table, SyncOp op, std::string_view key,
                                                        nlohmann::json payload) {
  if (!enabled_) return {};
  const db::ProtectedFields& protect = *protect_;
  const std::string now = util::now_rfc3339();
  nlohmann::json data = payload.is_object() ? std::move(payload) : nlohmann::json::object();
  data[std::string(key_member(table))] = std::string(key);
  if (!conn_.device_id().empty()) data["device_id"] = conn_.device_id();
  if (!data.contains("updated_at")) data["updated_at"] = now;
  const std::string queue_id = fmt::format("{}:{}", table, key);

  if (insert_fresh(queue_id, table, op, now, util::json_text(data))) return {};

  auto lookup = conn_.prepare_cached(lookup_sql_);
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

  auto upsert = conn_.prepare_cached(upsert_sql_);
  if (!upsert) return std::unexpected("enqueue_change failed: " + upsert.error().message());
  (*upsert)->bind_all(queue_id, table, to_string(stored_op), now);
  auto done = protect.bind(**upsert, 5, {util::json_text(chosen)});
  if (done) done = (*upsert)->run();
  if (!done) {
    (*upsert)->reset();
    return std::unexpected("enqueue_change failed: " + done.error().message());
  }
  return {};
}

// A record queued for the first time has nothing to merge with: one insert,
// no read (a new meeting's segments are all such records). Any failure here
// is met again, and reported, by the merging path.
bool ChangeJournal::insert_fresh(std::string_view queue_id, std::string_view table, SyncOp op, std::string_view now,
                                 const std::string& data) {
  auto fresh = conn_.prepare_cached(insert_fresh_sql_);
  if (!fresh) return false;
  (*fresh)->bind_all(queue_id, table, to_string(op), now);
  auto inserted = protect_->bind(**fresh, 5, {data});
  if (inserted) inserted = (*fresh)->run();
  if (!inserted) {
    (*fresh)->reset();
    return false;
  }
  return conn_.changes() > 0;
}

std::expected<void, std::string> ChangeJournal::enqueue_text(std::string_view table, SyncOp op, std::string_view key,
                                                             std::string_view object_text,
                                                             std::string_view updated_at) {
  if (!enabled_) return {};
  const bool is_object = object_text.size() >= 2 && object_text.front() == '{' && object_text.back() == '}';
  if (is_object) {
    std::string data(object_text.substr(0, object_text.size() - 1));
    auto member = [&data](std::string_view name, std::string_view value) {
      if (data.size() > 1) data += ',';
      util::append_json_string(data, name);
      data += ':';
      util::append_json_string(data, value);
    };
    member(key_member(table), key);
    if (!conn_.device_id().empty()) member("device_id", conn_.device_id());
    member("updated_at", updated_at);
    data += '}';
    if (insert_fresh(fmt::format("{}:{}", table, key), table, op, updated_at, data)) return {};
  }
  // Queued before (or not an object): merged through the JSON value.
  auto parsed = util::parse_json(object_text);
  nlohmann::json payload = parsed && parsed->is_object() ? std::move(*parsed) : nlohmann::json::object();
  payload["updated_at"] = std::string(updated_at);
  return enqueue(table, op, key, std::move(payload));
}

std::expected<void, std::string> enqueue_change(db::Connection& conn, std::string_view table, SyncOp op,
                                                std::string_view key, const nlohmann::json& payload) {
  return ChangeJournal(conn).enqueue(table, op, key, payload);
}

}  // namespace quil::db
