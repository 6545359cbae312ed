// Strict typed reads of one result column, for row conversions that must
// fail instead of letting SQLite coerce a value of the wrong storage class
// (a number where text belongs, text where a number belongs).
//
// A mismatch is a DbError of kind Sqlite with code SQLITE_MISMATCH and the
// text "invalid column type <Class> at index: <i>, name: <column>", where
// <Class> is Null, Integer, Real, Text or Blob.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/sqlite.hpp"

namespace quil::db {

// TEXT only.
Result<std::string> read_text(const Statement& stmt, int column);
// TEXT, or NULL as nullopt.
Result<std::optional<std::string>> read_opt_text(const Statement& stmt, int column);
// INTEGER only.
Result<int64_t> read_int(const Statement& stmt, int column);
// REAL, or INTEGER converted to a double.
Result<double> read_real(const Statement& stmt, int column);

}  // namespace quil::db
