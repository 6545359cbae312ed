#include "voice_dictionary/schema.hpp"

namespace quil::voice_dictionary {
namespace {

const std::string_view kVoiceDictionaryTables = R"SQL(
CREATE TABLE IF NOT EXISTS dictionary (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id TEXT REFERENCES users(id),
  term TEXT NOT NULL,
  reading TEXT,
  context TEXT,
  source TEXT DEFAULT 'manual',
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_dictionary_user ON dictionary(user_id);
)SQL";

}  // namespace

db::Result<void> create_tables(db::Connection& conn) { return conn.exec_batch(kVoiceDictionaryTables); }

}  // namespace quil::voice_dictionary
