#include "sentinel/schema.hpp"

#include "db/db.hpp"

namespace quil::sentinel {
namespace {

const std::string_view kSentinelTables = R"SQL(
CREATE TABLE IF NOT EXISTS sentinel_watches (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id TEXT NOT NULL,
  vertical TEXT NOT NULL,
  topic TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  watch_type TEXT NOT NULL DEFAULT 'topic'
);
CREATE INDEX IF NOT EXISTS idx_sentinel_watches_user ON sentinel_watches(user_id, enabled);
CREATE UNIQUE INDEX IF NOT EXISTS idx_sentinel_watches_unique ON sentinel_watches(user_id, vertical, topic);
CREATE TABLE IF NOT EXISTS sentinel_signals (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id TEXT NOT NULL,
  watch_id INTEGER,
  vertical TEXT NOT NULL,
  topic TEXT NOT NULL,
  signal_kind TEXT NOT NULL,
  title TEXT NOT NULL,
  body TEXT,
  url TEXT,
  captured_at TEXT NOT NULL,
  language TEXT
);
CREATE INDEX IF NOT EXISTS idx_sentinel_signals_recent ON sentinel_signals(user_id, vertical, captured_at DESC);
CREATE UNIQUE INDEX IF NOT EXISTS idx_sentinel_signals_dedupe ON sentinel_signals(user_id, watch_id, signal_kind, title);
)SQL";

}  // namespace

db::Result<void> create_tables(db::Connection& conn) {
  if (auto done = conn.exec_batch(kSentinelTables); !done) return done;
  if (auto done = db::migrate_add_column(conn, "sentinel_watches", "watch_type", "TEXT NOT NULL DEFAULT 'topic'"); !done) {
    return done;
  }
  return db::migrate_add_column(conn, "sentinel_signals", "language", "TEXT");
}

}  // namespace quil::sentinel
