#include "library/schema.hpp"

namespace quil::library {
namespace {

// One row per meeting deleted for good whose files are still on disk:
// written in the transaction that deletes the meeting's rows, deleted once
// its files are gone, so a process killed between the two leaves the list
// for the next start.
const std::string_view kPendingMediaRemovals = R"SQL(
CREATE TABLE IF NOT EXISTS pending_media_removals (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  meeting_id TEXT NOT NULL,
  audio_path TEXT,
  video_path TEXT,
  queued_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)SQL";

}  // namespace

db::Result<void> create_tables(db::Connection& conn) { return conn.exec_batch(kPendingMediaRemovals); }

}  // namespace quil::library
