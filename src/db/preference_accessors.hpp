// Typed reads and writes of single preference rows: what each module's
// accessors for the keys it owns are made of (<module>/preference_accessors.hpp),
// and the two device-sync switches the change journal reads.
//
// Rows hold the JSON text of the value, as for the record. A read answers its
// fallback when no row exists or its text does not parse as its type; any
// other store failure is "<accessor> failed: <db error>", accessor being the
// name of the module's getter or setter. A write stores the JSON text it is
// given; a store failure is "<accessor> failed: <db error>". Writes record no
// audit and no device-sync change.
//
// Thread-safety: none of their own. Callers pass a connection they use alone
// (the shared one under its lock, or a connection of their own).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"

namespace quil::db {

// A value, or nothing for setters; the error is the display text.
template <class T>
using PrefResult = std::expected<T, std::string>;

// Whether the user turned on sync between their devices. False when the
// preference is missing, unreadable or not a JSON boolean; never an error.
bool get_device_sync_enabled(db::Connection& conn);

// Whether synced fields are end-to-end encrypted. False when the preference
// is missing, unreadable or not a JSON boolean; never an error.
bool get_sync_e2ee_enabled(db::Connection& conn);

// A JSON boolean; fallback for any other row.
PrefResult<bool> read_bool_pref(db::Connection& conn, std::string_view accessor, std::string_view key, bool fallback);
// A JSON integer in the range of int64_t; nullopt without a row or for any
// other value.
PrefResult<std::optional<int64_t>> read_int_pref(db::Connection& conn, std::string_view accessor,
                                                 std::string_view key);
// A JSON array of strings; empty without a row, for any other value, and for
// an array with an item that is no string.
PrefResult<std::vector<std::string>> read_list_pref(db::Connection& conn, std::string_view accessor,
                                                    std::string_view key);
// A JSON string; a row that is not one reads as its stored text; fallback
// without a row.
PrefResult<std::string> read_string_pref(db::Connection& conn, std::string_view accessor, std::string_view key,
                                         std::string_view fallback);
// Writes the JSON text encoded as the row of key.
PrefResult<void> write_pref(db::Connection& conn, std::string_view accessor, std::string_view key,
                            std::string_view encoded);

// The JSON texts of values, as the rows hold them.
std::string bool_json(bool value);
std::string int_json(int64_t value);
std::string text_json(std::string_view text);
std::string list_json(const std::vector<std::string>& list);

}  // namespace quil::db
