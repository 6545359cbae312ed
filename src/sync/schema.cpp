#include "sync/schema.hpp"

namespace quil::sync {
namespace {

const std::string_view kSyncTables = R"SQL(
CREATE TABLE IF NOT EXISTS sync_queue (
  id TEXT PRIMARY KEY,
  table_name TEXT NOT NULL,
  operation TEXT NOT NULL,
  data TEXT NOT NULL,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  synced INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS device_sync_watermark (
  table_name TEXT NOT NULL,
  device_id TEXT NOT NULL DEFAULT '*',
  last_ts TEXT NOT NULL,
  last_row_id TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (table_name, device_id)
);
)SQL";

}  // namespace

db::Result<void> create_tables(db::Connection& conn) {
  return conn.exec_batch(kSyncTables);
}

}  // namespace quil::sync
