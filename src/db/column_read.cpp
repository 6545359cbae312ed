#include "db/column_read.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

namespace quil::db {
namespace {

std::string_view class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

DbError mismatch(const Statement& stmt, int column) {
  const char* name = sqlite3_column_name(stmt.raw(), column);
  return DbError{DbError::Kind::Sqlite, SQLITE_MISMATCH,
                 fmt::format("invalid column type {} at index: {}, name: {}", class_name(stmt.column_type(column)),
                             column, name != nullptr ? name : "?")};
}

}  // namespace

Result<std::string> read_text(const Statement& stmt, int column) {
  if (stmt.column_type(column) != SQLITE_TEXT) return std::unexpected(mismatch(stmt, column));
  return stmt.column_text(column);
}

Result<std::optional<std::string>> read_opt_text(const Statement& stmt, int column) {
  if (stmt.is_null(column)) return std::optional<std::string>();
  auto text = read_text(stmt, column);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

Result<int64_t> read_int(const Statement& stmt, int column) {
  if (stmt.column_type(column) != SQLITE_INTEGER) return std::unexpected(mismatch(stmt, column));
  return stmt.column_int(column);
}

Result<double> read_real(const Statement& stmt, int column) {
  int type = stmt.column_type(column);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return std::unexpected(mismatch(stmt, column));
  return stmt.column_double(column);
}

}  // namespace quil::db
