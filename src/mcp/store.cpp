#include "mcp/store.hpp"

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>

#include "preferences/preferences.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace quil::mcp {
namespace {

// Read-only alone: no write, no create, and no URI parsing, so no name can
// ask for another mode.
constexpr int kOpenFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;

const char* utf8_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && util::is_valid_utf8(value) ? value : nullptr;
}

// Joins like a path join: no separator is added after a base that already
// ends in one, and an empty base leaves the rest relative.
std::string join(std::string base, std::string_view rest) {
  if (!base.empty() && base.back() != '/') base += '/';
  return base + std::string(rest);
}

}  // namespace

std::string resolve_db_path() {
  if (const char* explicit_path = utf8_env("QUIL_MCP_DB_PATH")) return explicit_path;
  const char* xdg = utf8_env("XDG_DATA_HOME");
  if (xdg != nullptr && *xdg == '/') return join(xdg, "com.quil.desktop/quil.db");
  const char* home = utf8_env("HOME");
  return join(home != nullptr ? home : ".", ".local/share/com.quil.desktop/quil.db");
}

std::expected<db::Connection, std::string> open_db_readonly(const std::string& path) {
  auto open_error = [&](const db::DbError& error) {
    return std::unexpected(fmt::format("failed to open quil.db read-only at {}: {}", path, error.message()));
  };
  auto conn = db::Connection::open(path, kOpenFlags);
  if (!conn) return open_error(conn.error());
  // SQLite reads the file only at the first statement; reading its header
  // now tells a database from any other file before the caller relies on it.
  auto header = conn->prepare("PRAGMA schema_version");
  if (!header) return open_error(header.error());
  if (auto read = header->step(); !read) return open_error(read.error());
  return std::move(*conn);
}

bool mcp_enabled(db::Connection& conn) {
  auto prefs = preferences::load_preferences(conn);
  return prefs && prefs->mcp_enabled;
}

bool has_column(db::Connection& conn, std::string_view table, std::string_view column) {
  auto stmt = conn.prepare(fmt::format("PRAGMA table_info({})", table));
  if (!stmt) return false;
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) return false;
    auto name = stmt->required_text(1);
    if (name && *name == column) return true;
  }
}

MeetingIdSet deleted_meeting_ids(db::Connection& conn) {
  MeetingIdSet ids;
  if (!has_column(conn, "meetings", "deleted_at")) return ids;
  auto stmt = conn.prepare("SELECT id FROM meetings WHERE deleted_at IS NOT NULL");
  if (!stmt) return ids;
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) return ids;
    if (auto id = stmt->required_text(0)) ids.insert(std::move(*id));
  }
}

Store::Store(std::string path, std::shared_ptr<pal::SystemKeychain> keychain)
    : path_(std::move(path)), keychain_(std::move(keychain)) {}

std::expected<db::Connection, std::string> Store::open() {
  auto conn = open_db_readonly(path_);
  if (conn && security::encryption_switched_on(*conn)) attach_key(*conn);
  return conn;
}

void Store::attach_key(db::Connection& conn) {
  load_key_if_missing();
  (void)security::attach_field_key(key_, conn);  // nothing to attach while no key is held
}

void Store::load_key_if_missing() {
  auto held = key_.lock();
  if (!held || **held != nullptr) return;
  auto loaded = security::load_key_from_keychain(keychain_);
  if (!loaded) {
    util::logger("quil::mcp")->warn("field encryption is on but its key could not be loaded: {}", loaded.error());
  } else if (!*loaded) {
    util::logger("quil::mcp")->warn("field encryption is on but the secret store holds no key");
  } else {
    **held = std::make_shared<const security::EncryptionKey>(std::move(**loaded));
  }
}

}  // namespace quil::mcp
