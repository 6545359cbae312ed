// Small SQL helpers for tests: run a statement or read a column, failing the
// test with SQLite's message when the SQL fails.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"

namespace quil::testing {

// A store opened with app::open_store in dir (every module's tables); throws (failing the test) when it
// cannot be opened.
db::Connection open_store(const std::filesystem::path& dir);

// A store with every module's tables but the given ones (dropped with their
// indexes and triggers), for a test of the statements that create them; the
// errors are app::open_store's.
db::Result<db::Connection> open_store_without(const std::filesystem::path& dir,
                                              std::initializer_list<std::string_view> tables);

// Runs a batch; fails the calling test on error.
void exec(db::Connection& conn, std::string_view sql);

// The error text of a statement expected to fail ("" when it succeeds).
std::string exec_error(db::Connection& conn, std::string_view sql);

// Every row's first column as text ("<null>" for NULL).
std::vector<std::string> column(db::Connection& conn, std::string_view sql);

// The single value of a one-row, one-column query as text.
std::string scalar(db::Connection& conn, std::string_view sql);

// Column names of a table in physical order.
std::vector<std::string> table_columns(db::Connection& conn, std::string_view table);

// Every token the transcript index segments_fts holds, in byte order: what
// a search can match, read from the index itself rather than its table.
std::vector<std::string> segments_index_terms(db::Connection& conn);

// The whole file as text: every schema object with its SQL, then every row
// of every ordinary table. Two equal dumps mean no shape and no row changed.
std::string dump(db::Connection& conn);

}  // namespace quil::testing
