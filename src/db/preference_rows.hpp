// Row-level access to the preferences table, shared by the whole-record
// operations and the typed accessors of this module. Each row holds the JSON
// text of its value. Other modules read and write settings through the
// record or the typed accessors, not through these.
//
// Nothing here locks: callers pass a connection they use alone.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace quil::db
