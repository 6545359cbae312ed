// Taking rows pulled from the backend into the local store, by last writer
// wins: whole-row times for meetings and segments, one time per field for
// notes, and a status that never goes back (recording < processing <
// ready < done < deleted). Times are the RFC 3339 UTC texts every device
// writes, compared byte by byte.
//
// A meeting's trash mark travels as its deleted_at: a newer row with
// deleted_at set moves the local meeting to the trash (restorable), one
// with deleted_at null takes it out again. Only a meeting whose status is
// "deleted" (deleted for good on another device) leaves this device, and
// then through the store's own permanent deletion with its files and
// dependent rows, which the caller runs after the page's transaction
// (PageOutcome::deleted_for_good).
//
// The watermark of a table is the (updated_at, key) of the last row taken,
// so a page boundary among many rows of one time never stalls a table.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"

namespace quil::sync {

// "recording" 1, "processing" 2, "ready" 3, "done" 4, "deleted" 5, else 0.
int status_rank(std::string_view status);

// The string members of an object; anything else gives an empty map.
std::map<std::string, std::string> parse_ts_map(const nlohmann::json& value);

// A member as column text: a string as itself, null or absent as nothing,
// any other value as its compact JSON text.
std::optional<std::string> json_text(const nlohmann::json& row, std::string_view member);

// The record key member of a table: "meeting_id" (notes), "sync_id"
// (segments), "id" (meetings and anything else).
std::string_view key_member(std::string_view table);

// What applying rows asks the caller to do once they are committed.
struct PageOutcome {
  std::vector<std::string> deleted_for_good;  // meetings to delete for good, with their files
};

// Merges one pulled row into the local store. True when it was taken (an
// insert, an update, a status bump, a trash move or a delete), false when
// skipped: a row without its key, a row of another user than user_id (its
// "user_id" must equal it), a segment or notes row whose meeting is not
// here, a row not newer than the local one. Errors name the step
// ("apply_meeting insert: <db error>", ...). Runs on the caller's
// connection, inside the caller's transaction.
std::expected<bool, std::string> apply_row(db::Connection& conn, std::string_view table, const nlohmann::json& row,
                                           std::string_view user_id, PageOutcome& outcome);

// The default watermark: before every row.
inline constexpr std::string_view kEpoch = "1970-01-01T00:00:00Z";

struct Watermark {
  std::string updated_at{kEpoch};
  std::string key;  // the last row's key at that time; empty before any
  bool operator==(const Watermark&) const = default;
};

// The table's pull watermark; the default when none is stored or the read
// fails.
Watermark get_pull(db::Connection& conn, std::string_view table);
// Stores it. Error: "watermark: set failed: <db error>".
std::expected<void, std::string> set_pull(db::Connection& conn, std::string_view table, const Watermark& mark);

}  // namespace quil::sync
