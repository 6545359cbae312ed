// The device-sync change queue: every local write of a meeting, segment or
// notes row records one pending change here, on the writer's own connection
// (so inside its transaction when it has one). The sync client pushes the
// queue later. One queue row per record, never one per edit.
//
// A change's payload repeats the record's text, so sync_queue.data is a
// protected column (db/protected_text.hpp): stored encrypted when the
// connection carries the field-encryption key, refused while encryption is
// on without it, and decrypted when a later change is merged into it.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/protected_text.hpp"
#include "db/sqlite.hpp"

namespace quil::db {

enum class SyncOp { Insert, Update, Delete };

// "insert", "update" or "delete".
std::string_view to_string(SyncOp op);

// Device sync is on when QUIL_DEVICE_SYNC is exactly "1" or "true" in any
// letter case; otherwise the device_sync_enabled preference decides.
bool journal_enabled(db::Connection& conn);

// Records one local change of (table, key). Does nothing when sync is off.
// Adds the key member ("meeting_id" for notes, "sync_id" for segments, "id"
// otherwise), the connection's device id when set, and "updated_at" when the payload
// lacks it, then merges with a change already queued for the record.
// Errors: "enqueue_change lookup failed: <db error>" or
// "enqueue_change failed: <db error>". Callers log them and carry on.
std::expected<void, std::string> enqueue_change(db::Connection& conn, std::string_view table, SyncOp op,
                                                std::string_view key, const nlohmann::json& payload);

// One member of a payload given as JSON text: its name and its value's
// compact JSON text (a number, true, "a string", ...).
struct PayloadMember {
  std::string_view name;
  std::string_view value;
};

// enqueue_change for a batch of writes on one connection (a meeting's
// segments): the switch, the protected-column probe and the insert
// statement are settled once instead of per record. Build it inside the
// batch's transaction, which keeps the switch and the schema from changing
// under it.
class ChangeJournal {
 public:
  explicit ChangeJournal(db::Connection& conn);
  bool enabled() const { return enabled_; }
  // As enqueue_change; does nothing when sync was off at construction.
  std::expected<void, std::string> enqueue(std::string_view table, SyncOp op, std::string_view key,
                                           nlohmann::json payload);
  // The same for a payload given as members in ascending name order (a new
  // segment's fields), stamped with the record's own updated_at: a record
  // queued for the first time is written straight into the queue, its
  // members and stamps in name order, without building a JSON value; one
  // already queued, or members that are out of order or name a stamped
  // member, go through enqueue.
  std::expected<void, std::string> enqueue_members(std::string_view table, SyncOp op, std::string_view key,
                                                   std::span<const PayloadMember> members,
                                                   std::string_view updated_at);

 private:
  // Tries the first-time insert of data; true when it stored the record.
  bool insert_fresh(std::string_view queue_id, std::string_view table, SyncOp op, std::string_view now,
                    std::string_view data);

  db::Connection& conn_;
  bool enabled_;
  std::optional<db::ProtectedFields> protect_;
  std::string insert_fresh_sql_;
  std::string lookup_sql_;
  std::string upsert_sql_;
  // The first-time insert, borrowed from the connection's cache for the
  // journal's life; and the row's id and payload texts, reused row to row.
  std::optional<db::CachedStatement> fresh_;
  std::string queue_id_;
  std::string data_;
};

// The stored payload's members overwritten by the incoming object's. A stored
// text that is not a JSON object starts from {}; a non-object incoming value
// adds nothing.
nlohmann::json merge_payload(std::string_view stored, const nlohmann::json& incoming);

}  // namespace quil::db
