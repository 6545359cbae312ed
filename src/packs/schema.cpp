#include "packs/schema.hpp"

namespace quil::packs {
namespace {

const std::string_view kPacksTables = R"SQL(
CREATE TABLE IF NOT EXISTS competitor_snapshots (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id TEXT NOT NULL,
  competitor_name TEXT NOT NULL,
  url TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  content_text TEXT NOT NULL,
  captured_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_competitor_snapshots_lookup ON competitor_snapshots(user_id, competitor_name, url, captured_at DESC);
CREATE TABLE IF NOT EXISTS pack_result_cache (
  cache_key TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  pack TEXT NOT NULL,
  action TEXT NOT NULL,
  data_json TEXT NOT NULL,
  estimated_cost_jpy REAL NOT NULL,
  used_tier TEXT NOT NULL,
  used_model TEXT,
  cached_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_pack_result_cache_lookup ON pack_result_cache(user_id, pack, action, cached_at DESC);
)SQL";

}  // namespace

db::Result<void> create_tables(db::Connection& conn) { return conn.exec_batch(kPacksTables); }

}  // namespace quil::packs
