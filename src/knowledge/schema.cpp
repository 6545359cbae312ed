#include "knowledge/schema.hpp"

#include "db/db.hpp"

namespace quil::knowledge {
namespace {

const std::string_view kKnowledgeTables = R"SQL(
CREATE TABLE IF NOT EXISTS documents (
  id TEXT PRIMARY KEY,
  filename TEXT NOT NULL,
  content_type TEXT,
  text_content TEXT,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS knowledge_entries (
  id TEXT PRIMARY KEY,
  source_type TEXT NOT NULL,
  source_id TEXT,
  title TEXT,
  content TEXT NOT NULL,
  embedding BLOB,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE VIRTUAL TABLE IF NOT EXISTS knowledge_fts USING fts5(title, content, content='knowledge_entries', content_rowid='rowid', tokenize='trigram');
CREATE TRIGGER IF NOT EXISTS knowledge_ai AFTER INSERT ON knowledge_entries BEGIN
  INSERT INTO knowledge_fts(rowid, title, content) VALUES (new.rowid, new.title, new.content);
END;
CREATE TRIGGER IF NOT EXISTS knowledge_ad AFTER DELETE ON knowledge_entries BEGIN
  INSERT INTO knowledge_fts(knowledge_fts, rowid, title, content) VALUES('delete', old.rowid, old.title, old.content);
END;
CREATE TRIGGER IF NOT EXISTS knowledge_au AFTER UPDATE ON knowledge_entries BEGIN
  INSERT INTO knowledge_fts(knowledge_fts, rowid, title, content) VALUES('delete', old.rowid, old.title, old.content);
  INSERT INTO knowledge_fts(rowid, title, content) VALUES (new.rowid, new.title, new.content);
END;
CREATE TABLE IF NOT EXISTS corrections (
  id TEXT PRIMARY KEY,
  meeting_id TEXT,
  field TEXT NOT NULL,
  original TEXT NOT NULL,
  corrected TEXT NOT NULL,
  applied INTEGER DEFAULT 0,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS entities (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  entity_type TEXT NOT NULL,
  role TEXT,
  workspace_id TEXT,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS entity_mentions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  entity_id TEXT REFERENCES entities(id),
  meeting_id TEXT,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_corrections_meeting ON corrections(meeting_id);
CREATE INDEX IF NOT EXISTS idx_entity_mentions_entity ON entity_mentions(entity_id);
CREATE TABLE IF NOT EXISTS chat_sessions (
  id TEXT PRIMARY KEY,
  meeting_id TEXT,
  title TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_chat_sessions_updated ON chat_sessions(updated_at DESC);
CREATE TABLE IF NOT EXISTS chat_messages (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  citations_json TEXT,
  created_at TEXT NOT NULL,
  FOREIGN KEY (session_id) REFERENCES chat_sessions(id)
);
CREATE INDEX IF NOT EXISTS idx_chat_messages_session ON chat_messages(session_id, created_at);
)SQL";

// Counts 1 when knowledge_fts uses the trigram tokenizer (older files made
// it with the default one, which finds no word inside Japanese text).
const std::string_view kKnowledgeFtsShapeProbe =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'knowledge_fts' AND sql LIKE '%trigram%'";

// Drops and recreates knowledge_fts with the trigram tokenizer and indexes
// every knowledge entry again (its triggers stay as they are).
const std::string_view kKnowledgeFtsRebuild = R"SQL(
DROP TABLE IF EXISTS knowledge_fts;
CREATE VIRTUAL TABLE knowledge_fts USING fts5(title, content, content='knowledge_entries', content_rowid='rowid', tokenize='trigram');
INSERT INTO knowledge_fts(knowledge_fts) VALUES ('rebuild');
)SQL";

// The readers' paths over the mentions: an entity's mentions with their
// meetings (covering, so counting and joining them reads no table rows),
// and the entities each meeting mentions (what the trash takes from an
// entity's mentions), which replaces the mentions-by-meeting index of
// earlier versions. Then the view through which other modules see which
// meetings mention which entity.
const std::string_view kEntityMentionPaths = R"SQL(
CREATE INDEX IF NOT EXISTS idx_entity_mentions_entity_meeting ON entity_mentions(entity_id, meeting_id, created_at);
CREATE INDEX IF NOT EXISTS idx_entity_mentions_meeting_entity ON entity_mentions(meeting_id, entity_id);
DROP INDEX IF EXISTS idx_entity_mentions_meeting;
CREATE VIEW IF NOT EXISTS entity_meeting_links AS
  SELECT entity_id, meeting_id FROM entity_mentions;
)SQL";

// The knowledge index made with the default tokenizer is replaced in one
// savepoint, so a failure keeps the old index for a retry.
db::Result<void> rebuild_knowledge_fts_if_old(db::Connection& conn) {
  bool current = false;
  if (auto probe = conn.prepare(kKnowledgeFtsShapeProbe)) {
    auto row = probe->step();
    current = row && *row && probe->column_int(0) > 0;
  }
  if (current) return {};
  auto tx = db::Savepoint::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  if (auto done = conn.exec_batch(kKnowledgeFtsRebuild); !done) return done;
  return tx->release();
}

}  // namespace

db::Result<void> create_tables(db::Connection& conn) {
  if (auto done = conn.exec_batch(kKnowledgeTables); !done) return done;
  if (auto done = db::migrate_add_column(conn, "entities", "aliases", "TEXT"); !done) return done;
  if (auto done = db::migrate_add_column(conn, "entities", "crm_url", "TEXT"); !done) return done;
  if (auto done = rebuild_knowledge_fts_if_old(conn); !done) return done;
  return conn.exec_batch(kEntityMentionPaths);
}

}  // namespace quil::knowledge
