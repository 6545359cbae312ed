#include "type_mode/schema.hpp"

namespace quil::type_mode {
namespace {

const std::string_view kTypeModeTables = R"SQL(
CREATE TABLE IF NOT EXISTS type_sessions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id TEXT REFERENCES users(id),
  duration_sec INTEGER,
  mode TEXT,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS dictation_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  text TEXT NOT NULL,
  duration_sec REAL,
  word_count INTEGER,
  mode TEXT DEFAULT 'type',
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_dictation_history_created ON dictation_history(created_at DESC);
CREATE TABLE IF NOT EXISTS auto_learn_candidates (
  reading TEXT NOT NULL,
  term TEXT NOT NULL,
  count INTEGER NOT NULL DEFAULT 1,
  last_seen TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (reading, term)
);
)SQL";

}  // namespace

db::Result<void> create_tables(db::Connection& conn) { return conn.exec_batch(kTypeModeTables); }

}  // namespace quil::type_mode
