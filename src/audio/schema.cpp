#include "audio/schema.hpp"

namespace quil::audio {
namespace {

const std::string_view kAudioTables = R"SQL(
CREATE TABLE IF NOT EXISTS meeting_auto_stop_optout (
  meeting_key TEXT PRIMARY KEY,
  always_manual INTEGER NOT NULL,
  decided_at TEXT NOT NULL
);
)SQL";

}  // namespace

db::Result<void> create_tables(db::Connection& conn) { return conn.exec_batch(kAudioTables); }

}  // namespace quil::audio
