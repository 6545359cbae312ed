// Taking rows pulled from the backend into the local store, by last writer
// wins: whole-row times for meetings and segments, one time per field for
// notes, and a status that never goes back (recording < processing <
// ready < done < deleted). Times are the RFC 3339 UTC texts every device
// writes, compared byte by byte.
//
// A meeting's trash mark travels as its deleted_at: a newer row with
// deleted_at set moves the local meeting to the trash (restorable), one
// with deleted_at null takes it out again. A meeting deleted for good on
// another device (status "deleted") goes to the trash here too; the
// trash's own rules remove it later, so a backend row alone never deletes
// a meeting and its audio.
//
// The watermark of a table is the (updated_at, key) of the last row
// settled, so a page boundary among many rows of one time never stalls a
// table.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
  std::vector<std::string> notes_changed;  // meetings whose notes go through the notes owner
  std::vector<std::string> segments_changed;  // meetings whose segments changed, to announce
  std::vector<std::string> became_ready;  // meetings a pull made ready, to announce
  std::vector<std::pair<std::string, bool>> trash_moves;  // (meeting, true: trashed / false: restored), to announce
};

// What became of one pulled row.
enum class Applied {
  Taken,    // written into the store (an insert, an update, a status bump, a trash move)
  Skipped,  // nothing to do: not newer than the local record, or a tombstone of a meeting not here
  Held,     // not taken yet, to be tried again: its meeting is not here (yet), or it could not be read
  Refused,  // never taken: a field of the wrong type, a missing key, another user's row
};

// Why a row is refused, or nothing when its fields have the types the
// table's columns take: keys, meeting ids and times as text, a meeting's
// status one of the store's statuses, a segment's start and end as
// numbers, a duration as a whole number, note lists as JSON arrays (or
// their JSON text, as decrypted values arrive).
std::optional<std::string> invalid_field(std::string_view table, const nlohmann::json& row);

// Merges one pulled row into the local store. A meeting row must name
// user_id as its owner; a segment or notes row is owned through its
// meeting, which must be here and must not belong to anyone else (a
// user_id on the row itself must be user_id too). A row of a meeting not
// here is Held. A meeting tombstone (status "deleted") or a newer
// deleted_at moves the meeting to the trash through the trash's owner;
// nothing pulled deletes a meeting outright. Each taken record is noted as
// known to sync, so it is not sent back as a record never queued. Errors
// name the step ("apply_meeting insert: <db error>", ...). Runs on the
// caller's connection, inside the caller's transaction.
std::expected<Applied, std::string> apply_row(db::Connection& conn, std::string_view table, const nlohmann::json& row,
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
