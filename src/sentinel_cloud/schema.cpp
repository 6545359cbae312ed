#include "sentinel_cloud/schema.hpp"

#include "db/db.hpp"
#include "module/module.hpp"
#include "sentinel_cloud/cache.hpp"

namespace quil::sentinel_cloud {
namespace {

const std::string_view kCloudCacheTables = R"SQL(
CREATE TABLE IF NOT EXISTS sentinel_signals_local_cache (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  cloud_id INTEGER,
  workspace_id TEXT NOT NULL,
  vertical TEXT NOT NULL,
  topic TEXT NOT NULL,
  signal_kind TEXT NOT NULL,
  title TEXT NOT NULL,
  body TEXT,
  url TEXT,
  language TEXT,
  origin_user_id TEXT,
  captured_at TEXT NOT NULL,
  post_created_at TEXT,
  cloud_updated_at TEXT NOT NULL,
  pulled_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_sslc_dedupe ON sentinel_signals_local_cache(workspace_id, signal_kind, title, url);
CREATE INDEX IF NOT EXISTS idx_sslc_topic ON sentinel_signals_local_cache(workspace_id, topic, captured_at DESC);
CREATE INDEX IF NOT EXISTS idx_sslc_updated ON sentinel_signals_local_cache(workspace_id, cloud_updated_at DESC);
CREATE TABLE IF NOT EXISTS sentinel_sync_watermark (
  workspace_id TEXT NOT NULL,
  topic TEXT NOT NULL,
  last_cloud_id INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (workspace_id, topic)
);
)SQL";

}  // namespace

db::Result<void> create_tables(db::Connection& conn) {
  if (auto done = conn.exec_batch(kCloudCacheTables); !done) return done;
  if (auto done = db::migrate_add_column(conn, "sentinel_signals_local_cache", "post_created_at", "TEXT"); !done) {
    return done;
  }
  if (auto done = ensure_cache_indexes(conn); !done) return module::tables_failed("cloud signal cache", done.error());
  return {};
}

}  // namespace quil::sentinel_cloud
