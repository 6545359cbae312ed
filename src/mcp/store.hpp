// How the MCP server reaches the application's store: where quil.db is,
// opening it so that nothing can be written through the connection, the
// user's opt-in, and the meetings in the trash that no tool may show.
//
// The server issues only SELECT statements and PRAGMA table_info queries, on
// connections opened read-only (no write, no create). Each request opens its
// own connection and closes it before the reply goes out; the application
// keeps writing the file meanwhile, and SQLite's locking with a 5,000 ms
// busy wait is the only coordination.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "db/sqlite.hpp"
#include "pal/keychain.hpp"
#include "security/encryption.hpp"

namespace quil::mcp {

// The database file: $QUIL_MCP_DB_PATH taken verbatim when set and valid
// UTF-8 (even empty); otherwise quil.db in the application's data folder,
// com.quil.desktop under $XDG_DATA_HOME when that is an absolute path, else
// under $HOME/.local/share (a HOME that is unset or not UTF-8 counts as ".",
// giving a relative path). Never fails; nothing is checked on disk.
std::string resolve_db_path();

// Opens path read-only (SQLITE_OPEN_READONLY alone: a missing file is an
// error, never created; no URI parameters are honoured), with extended
// result codes and the 5,000 ms busy timeout, and reads the file's header,
// so a file that is no database fails here. Error: "failed to open quil.db
// read-only at <path>: <SQLite's text>".
std::expected<db::Connection, std::string> open_db_readonly(const std::string& path);

// The user's opt-in: the preferences record's mcp_enabled (default false).
// False whenever the preferences cannot be read (no table, say).
bool mcp_enabled(db::Connection& conn);

// Whether table has a column of that exact name. table must be a constant
// identifier (it is placed into the PRAGMA text). False when the table is
// missing or the query fails.
bool has_column(db::Connection& conn, std::string_view table, std::string_view column);

using MeetingIdSet = std::unordered_set<std::string>;

// Ids of the meetings in the trash (deleted_at set). Empty when the meetings
// table has no deleted_at column; a failure part-way keeps the ids read so
// far. Never fails.
MeetingIdSet deleted_meeting_ids(db::Connection& conn);

// The store as one server process sees it: the path, resolved once, and
// the field-encryption key, loaded from the system secret store the first
// time a request meets a store whose encryption is on, then kept for the
// process's life (the key object is shared with each connection, never
// copied). Thread-compatible: the server uses it from one thread.
class Store {
 public:
  Store(std::string path, std::shared_ptr<pal::SystemKeychain> keychain = pal::libsecret_keychain());

  const std::string& path() const { return path_; }

  // open_db_readonly, then, when the store says encryption is on, the field
  // key attached so encrypted columns read as plain text. When the key
  // cannot be loaded the connection comes without it (the store's readers
  // then fail on encrypted values with their own clear error) and the
  // failure is logged once per attempt, without any key material.
  std::expected<db::Connection, std::string> open();

 private:
  void attach_key(db::Connection& conn);
  void load_key_if_missing();

  std::string path_;
  std::shared_ptr<pal::SystemKeychain> keychain_;
  security::EncryptionState key_;
};

}  // namespace quil::mcp
