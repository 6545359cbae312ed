// Records the store holds that device sync has never queued: meetings,
// transcripts and notes made before sync was switched on, or written by a
// path that queued nothing. Each is queued whole, as an insert, so the
// backend gets every record and not only the later edits of it.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"

namespace quil::sync {

// The whole record as a push payload (its key member and its own
// updated_at included), read in clear; nothing when it is not in the
// store. Tables "meetings", "segments" (key: sync_id) and "notes" (key:
// meeting_id). Error: "read <table> record: <db error>".
std::expected<std::optional<nlohmann::json>, std::string> record_payload(db::Connection& conn, std::string_view table,
                                                                         std::string_view key);

// Queues each record that has no sync_queue row, meetings first, in one
// transaction. Does nothing while device sync is off. Answers how many
// were queued. Errors: "queue unsynced records: <reason>".
std::expected<size_t, std::string> queue_unqueued_records(db::Connection& conn);

}  // namespace quil::sync
