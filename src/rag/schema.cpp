#include "rag/schema.hpp"

#include "db/protected_text.hpp"

namespace quil::rag {
namespace {

const std::string_view kMinutesTables = R"SQL(
CREATE VIRTUAL TABLE IF NOT EXISTS minutes_fts USING fts5(meeting_id UNINDEXED, title, content, tokenize='trigram');
CREATE TABLE IF NOT EXISTS minutes_embeddings (
  meeting_id TEXT PRIMARY KEY,
  embedding BLOB NOT NULL,
  embedding_model TEXT NOT NULL,
  source_hash TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_minutes_embeddings_model ON minutes_embeddings(embedding_model);
)SQL";

// Counts 1 when minutes_fts has the current shape (a meeting_id column and
// the trigram tokenizer).
const std::string_view kMinutesFtsShapeProbe =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'minutes_fts' "
    "AND sql LIKE '%meeting_id%' AND sql LIKE '%trigram%'";

// Drops, recreates and refills minutes_fts from the stored notes.
const std::string_view kMinutesFtsRebuild = R"SQL(
DROP TABLE IF EXISTS minutes_fts;
CREATE VIRTUAL TABLE minutes_fts USING fts5(meeting_id UNINDEXED, title, content, tokenize='trigram');
INSERT INTO minutes_fts(meeting_id, title, content)
  SELECT n.meeting_id, COALESCE(m.title, ''), COALESCE(n.summary, '')
  FROM notes n JOIN meetings m ON m.id = n.meeting_id
  WHERE m.deleted_at IS NULL;
)SQL";

// The old minutes index is replaced in one savepoint, so a failure midway
// leaves the old index in place (and the next open retries) instead of an
// empty index that the shape probe would accept for good.
db::Result<void> rebuild_minutes_fts_if_old(db::Connection& conn) {
  bool current = false;
  if (auto probe = conn.prepare(kMinutesFtsShapeProbe)) {
    auto row = probe->step();
    current = row && *row && probe->column_int(0) > 0;
  }
  if (current) return {};
  auto tx = db::Savepoint::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  if (auto done = conn.exec_batch(kMinutesFtsRebuild); !done) return done;
  // The refill copied every summary; encrypted ones must not stay in the index.
  if (db::ProtectedText(conn, db::ProtectedColumn::NotesSummary).has_nonce_column()) {
    if (auto done = db::clear_encrypted_minutes_content(conn); !done) return done;
  }
  return tx->release();
}

}  // namespace

db::Result<void> create_tables(db::Connection& conn) {
  if (auto done = conn.exec_batch(kMinutesTables); !done) return done;
  return rebuild_minutes_fts_if_old(conn);
}

}  // namespace quil::rag
