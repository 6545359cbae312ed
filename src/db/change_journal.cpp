#include "db/change_journal.hpp"

#include <array>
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
                                 std::string_view data) {
  if (!fresh_) {
    auto made = conn_.prepare_cached(insert_fresh_sql_);
    if (!made) return false;
    fresh_.emplace(std::move(*made));
  }
  db::Statement& fresh = **fresh_;
  fresh.reset();
  fresh.bind_all(queue_id, table, to_string(op), now);
  auto inserted = protect_->bind(fresh, 5, {data});
  if (inserted) inserted = fresh.run();
  fresh.reset();
  return inserted && conn_.changes() > 0;
}

std::expected<void, std::string> ChangeJournal::enqueue_members(std::string_view table, SyncOp op,
                                                                std::string_view key,
                                                                std::span<const PayloadMember> members,
                                                                std::string_view updated_at) {
  if (!enabled_) return {};
  // The stamped members (all strings) in name order: "device_id" sorts
  // before every key member ("id", "meeting_id", "sync_id"), and
  // "updated_at" after them.
  struct Stamp {
    std::string_view name;
    std::string_view text;
  };
  std::array<Stamp, 3> stamps;
  size_t stamp_count = 0;
  if (!conn_.device_id().empty()) stamps[stamp_count++] = {"device_id", conn_.device_id()};
  stamps[stamp_count++] = {key_member(table), key};
  stamps[stamp_count++] = {"updated_at", updated_at};

  data_.assign(1, '{');
  auto name = [this](std::string_view member) {
    if (data_.size() > 1) data_ += ',';
    util::append_json_string(data_, member);
    data_ += ':';
  };
  size_t next_stamp = 0;
  auto stamps_before = [&](std::string_view member) {
    for (; next_stamp < stamp_count && (member.empty() || stamps[next_stamp].name < member); ++next_stamp) {
      name(stamps[next_stamp].name);
      util::append_json_string(data_, stamps[next_stamp].text);
    }
  };
  bool in_order = true;
  std::string_view previous;
  for (const PayloadMember& member : members) {
    if (member.name.empty() || (!previous.empty() && member.name <= previous)) in_order = false;
    previous = member.name;
    stamps_before(member.name);
    if (next_stamp < stamp_count && stamps[next_stamp].name == member.name) in_order = false;
    name(member.name);
    data_ += member.value;
  }
  stamps_before({});
  data_ += '}';

  if (in_order) {
    queue_id_.assign(table).append(1, ':').append(key);
    if (insert_fresh(queue_id_, table, op, updated_at, data_)) return {};
  }
  // Queued before, or members the text above cannot stand for: merged
  // through the JSON value, the caller's members first.
  nlohmann::json payload = nlohmann::json::object();
  for (const PayloadMember& member : members) {
    auto value = util::parse_json(member.value);
    payload[std::string(member.name)] = value ? std::move(*value) : nlohmann::json(nullptr);
  }
  payload["updated_at"] = std::string(updated_at);
  return enqueue(table, op, key, std::move(payload));
}

std::expected<void, std::string> enqueue_change(db::Connection& conn, std::string_view table, SyncOp op,
                                                std::string_view key, const nlohmann::json& payload) {
  return ChangeJournal(conn).enqueue(table, op, key, payload);
}

}  // namespace quil::db
