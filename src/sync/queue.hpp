// The read side of the device-sync change queue (table sync_queue; the
// write side is db/change_journal.hpp): the push reads the pending changes
// oldest first and marks what the backend accepted.
//
// Every operation opens quil.db in the data folder afresh, gives the
// connection the field key when encryption is on (the payloads are a
// protected column) and closes it again; it never shares the application's
// connection. Thread-safe: the database does the locking.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "db/change_journal.hpp"
#include "db/sqlite.hpp"

namespace quil::meetings {
class RecordEvents;
}

namespace quil::sync {

// Gives a connection the application's field key (security::attach_field_key).
using AttachKey = std::function<std::expected<void, std::string>(db::Connection&)>;

// One pending change as read back.
struct SyncItem {
  std::string id;          // "<table>:<record key>"
  std::string table_name;  // "meetings", "segments" or "notes"
  db::SyncOp operation = db::SyncOp::Insert;  // an unknown text reads as Insert
  std::string data;        // the payload's JSON text, in clear
  std::string created_at;  // the time of the latest enqueue
  bool synced = false;
  // The payload column as stored (ciphertext when encrypted): together with
  // created_at it tells whether the record was queued again since the read.
  std::string stored_data;
};

class SyncQueue {
 public:
  explicit SyncQueue(std::filesystem::path data_dir, AttachKey attach_key = {});

  const std::filesystem::path& data_dir() const { return dir_; }

  // A connection to the queue's store with the field key attached.
  // Error: "failed to open sync db: <reason>".
  std::expected<db::Connection, std::string> open() const;

  // Every unsynced change, oldest created_at first (then by id).
  // Errors: "failed to open sync db: ...", "prepare get_pending failed: ...",
  // "query get_pending failed: ...", "row error: ...".
  std::expected<std::vector<SyncItem>, std::string> get_pending() const;

  // Marks the change as pushed, but only while it is still the change that
  // was read: a record queued again during the push (a newer created_at or
  // payload) stays pending and goes with the next push. True when marked,
  // false when it was queued again. Errors: "mark_synced failed: ...",
  // "no sync_queue item with id: <id>".
  std::expected<bool, std::string> mark_synced(const SyncItem& item) const;

  // Rows with synced = 0. Error: "pending_count failed: ...".
  std::expected<int64_t, std::string> pending_count() const;

 private:
  std::filesystem::path dir_;
  AttachKey attach_key_;
};

// Records that a record pulled from another device is known to sync
// (a pushed-state queue row), so it is not taken for a local record that
// was never queued and sent back. A record already queued is left as it
// is. Error: "note_known_record failed: <db error>".
std::expected<void, std::string> note_known_record(db::Connection& conn, std::string_view table, std::string_view key);

// Queues the notes changes made here for device sync: a whole generated
// record as an "insert" (model, the fields, fields_updated_at), a field
// edit as an "update" (the field and fields_updated_at). Notes that came
// from sync are never queued again. A failure is logged ("device sync
// enqueue (insert_note) failed: ...", "device sync enqueue
// (update_note_field) failed: ...").
void listen(meetings::RecordEvents& events);

}  // namespace quil::sync
