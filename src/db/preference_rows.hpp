// Row-level access to the preferences table: every statement on it lives
// here, shared by the whole-record operations, the typed accessors, and the
// modules that keep rows of their own (custom instructions, the encryption
// switch and its marks). Each row holds the JSON text of its value; settings
// go through the record or the typed accessors, not through these.
//
// Nothing here locks: callers pass a connection they use alone.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"

namespace quil::db {

// The stored value text of key (keys compare exactly), or nullopt when no
// row exists.
db::Result<std::optional<std::string>> read_row(db::Connection& conn, std::string_view key);

// Inserts (key, value) or, when the key exists, replaces its value; both
// paths stamp updated_at with CURRENT_TIMESTAMP. The text is stored as given.
db::Result<void> upsert_row(db::Connection& conn, std::string_view key, std::string_view value);

// The value as a signed 64-bit integer when it is a JSON integer in range;
// nullopt for fractions, exponents, other kinds and integers beyond int64.
std::optional<int64_t> as_int64(const nlohmann::json& value);

// The row of key: nullopt when there is none; otherwise its value text, or
// an empty inner optional when SQLite holds the value as something other
// than TEXT.
db::Result<std::optional<std::optional<std::string>>> read_text_row(db::Connection& conn, std::string_view key);

// Which step of reading every row failed.
struct RowsError {
  bool at_prepare = false;  // the statement could not be prepared
  DbError error;
};

// Every (key, value) row, in the table's order.
std::expected<std::vector<std::pair<std::string, std::string>>, RowsError> read_all_rows(db::Connection& conn);

// Whether the sync_e2ee_enabled row exists.
db::Result<bool> sync_e2ee_enabled_row_exists(db::Connection& conn);

// Whether a row for key exists; false on any failure.
bool row_exists(db::Connection& conn, std::string_view key);

// The value of key cast to an integer by SQLite; 0 for a missing row or any
// failure.
int64_t read_row_as_integer(db::Connection& conn, std::string_view key);

// Inserts or replaces the row of key with the text 'true' (updated_at keeps
// its default).
db::Result<void> replace_row_true(db::Connection& conn, std::string_view key);

// Inserts or replaces the row of key with value (updated_at keeps its default).
db::Result<void> replace_row(db::Connection& conn, std::string_view key, std::string_view value);

// Removes the row of key; a missing one is no error.
db::Result<void> delete_row(db::Connection& conn, std::string_view key);

// Adds encryption_enabled = 'false' unless the row exists.
db::Result<void> seed_encryption_enabled_row(db::Connection& conn);

// Whether encryption_enabled holds the text "true"; false on any failure.
// Uses the connection's statement cache: it is asked before every
// protected read and write.
bool encryption_enabled_row_true(db::Connection& conn);

// Whether device_sync_enabled / sync_e2ee_enabled holds JSON true; false
// for any other value, a missing row or any failure. Device sync asks on
// every queued change, so the statements stay prepared.
bool device_sync_enabled_flag(db::Connection& conn);
bool sync_e2ee_enabled_flag(db::Connection& conn);

}  // namespace quil::db
