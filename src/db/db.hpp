// The store's entry points: opening quil.db with the floor's schema, adding
// columns safely, and the shared connection state.
//
// Every connection to quil.db enforces foreign keys and waits up to 5,000 ms
// for another connection's lock. Store operations take a connection their
// caller already holds; command bodies borrow DbState for one call.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"
#include "util/guarded.hpp"

namespace quil::db {

inline constexpr std::string_view kDbFileName = "quil.db";

// Opens (creating when missing) dir/quil.db and brings the floor's schema up
// to date: the pragmas and the preference rows' table. Every other table is
// its module's, made by the application when it opens the store
// (app/store.hpp), so a connection opened after start-up finds them all. On
// an up-to-date file only the pragmas change. The caller owns the
// connection. A failure returns its error and closes the connection; the
// next call retries. The connection carries no field-encryption key: a
// long-running writer or reader gives it the application's key with
// security::attach_field_key before its first store operation.
Result<Connection> init_db(const std::filesystem::path& dir);

// Adds column to table unless it is already there. Both names must be on
// the store's allow-lists and the definition must start with a plain type
// name; the errors are "unknown migration table: <t>", "unknown migration
// column: <c>" or those of validate_sql_identifier.
Result<void> migrate_add_column(Connection& conn, std::string_view table, std::string_view column,
                                std::string_view definition);

// Accepts only names made of ASCII letters, digits and "_" (a leading digit
// is fine), so they can stand unquoted in SQL text.
Result<void> validate_sql_identifier(std::string_view name);

// Copies what the write-ahead log holds into the store file as far as no
// reader still needs it, without waiting for anyone (a passive
// checkpoint). A connection that commits past the log's limit otherwise
// does this work at its commit, while whoever it holds waits. Once the log
// holds kLogPagesBeforeStartingOver pages, all of them copied, it starts
// over from its beginning when no other connection reads from it or writes
// at that moment (Connection::copy_log): a writer starts it over by itself
// only when no reader is left from before the last copy, which the
// commands beside a long writer, coming one after the other, never allow,
// so the log grew batch after batch (1.5 GB for a 200,000-row import) and
// the last connection to close copied and removed all of it, for seconds.
// Starting over costs the next writer a sync of the log, hence not after
// every batch.
inline constexpr int kLogPagesBeforeStartingOver = 10'000;
Result<void> copy_log_into_store(Connection& conn);

// True when a table of that name exists; false when not or when the query fails.
bool sqlite_table_exists(Connection& conn, std::string_view table);

// The application's one shared connection behind a lock. Borrow it for one
// operation; a lock broken by a failed holder answers every later borrower
// with LockError ("Lock error: " + message()).
using DbState = util::Guarded<Connection>;

// The shared connection's file and field key, read under its lock, for
// work that opens connections of its own to the same file.
struct StoreFile {
  std::string path;
  std::shared_ptr<const EncryptionKey> key;
};
// "DB lock poisoned: {}" when the lock is broken, "DB has no file path
// (in-memory?)" when the connection has no file; both Storage.
std::expected<StoreFile, CommandError> store_file(DbState& state);

// "Lock error: <description>": the text store commands answer with when the
// shared connection's lock is broken.
std::string lock_error_text(const util::LockError& error);
// That text as a command answers it: the store could not be used (Storage).
CommandError lock_error(const util::LockError& error);

}  // namespace quil::db
