#include "search/schema.hpp"

#include <string>

namespace quil::search {
namespace {

// The trigram index of the lines' text, its content read from segments
// itself, and the triggers that keep it in step with every insert, delete
// and change of a line's text; beside it, the index of each line's last two
// characters.
const std::string_view kSearchIndex = R"SQL(
CREATE VIRTUAL TABLE IF NOT EXISTS segments_fts USING fts5(text, content='segments', content_rowid='id', tokenize='trigram');
CREATE TRIGGER IF NOT EXISTS segments_ai AFTER INSERT ON segments BEGIN
  INSERT INTO segments_fts(rowid, text) VALUES (new.id, new.text);
END;
CREATE TRIGGER IF NOT EXISTS segments_ad AFTER DELETE ON segments BEGIN
  INSERT INTO segments_fts(segments_fts, rowid, text) VALUES('delete', old.id, old.text);
END;
CREATE TRIGGER IF NOT EXISTS segments_au AFTER UPDATE OF id, text ON segments
WHEN old.id IS NOT new.id OR old.text IS NOT new.text BEGIN
  INSERT INTO segments_fts(segments_fts, rowid, text) VALUES('delete', old.id, old.text);
  INSERT INTO segments_fts(rowid, text) VALUES (new.id, new.text);
END;
-- A two-character search finds a pair at the very end of a text here: no
-- trigram of the transcript index starts with it there.
CREATE INDEX IF NOT EXISTS idx_segments_text_ending ON segments(lower(substr(text, -2)));
)SQL";

// The text of the segments_au trigger (no row when there is none).
const std::string_view kSegmentsUpdateTriggerProbe =
    "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = 'segments_au'";

// segments_au as it is now: it rewrites a segment's index entry only when
// its id or text changed (or, in the second, its text_nonce), so writing any
// other column (a sync id, a speaker, updated_at) leaves the index alone.
// Earlier builds made one that fired on every update. The second needs
// segments.text_nonce.
const std::string_view kSegmentsUpdateTriggerPlain = R"SQL(
DROP TRIGGER IF EXISTS segments_au;
CREATE TRIGGER segments_au AFTER UPDATE OF id, text ON segments
WHEN old.id IS NOT new.id OR old.text IS NOT new.text BEGIN
  INSERT INTO segments_fts(segments_fts, rowid, text) VALUES('delete', old.id, old.text);
  INSERT INTO segments_fts(rowid, text) VALUES (new.id, new.text);
END;
)SQL";
const std::string_view kSegmentsUpdateTriggerSkipEncrypted = R"SQL(
DROP TRIGGER IF EXISTS segments_au;
CREATE TRIGGER segments_au AFTER UPDATE OF id, text, text_nonce ON segments
WHEN old.id IS NOT new.id OR old.text IS NOT new.text OR old.text_nonce IS NOT new.text_nonce BEGIN
  INSERT INTO segments_fts(segments_fts, rowid, text) SELECT 'delete', old.id, old.text WHERE old.text_nonce IS NULL;
  INSERT INTO segments_fts(rowid, text) SELECT new.id, new.text WHERE new.text_nonce IS NULL;
END;
)SQL";

// The index's document lengths of each block of 1,024 segment ids, as read
// at the block's version in segments_text_versions, so the next process's
// first ranked search reads them here instead of from the index
// (search/search_rank.hpp).
const std::string_view kSearchLengths = R"SQL(
CREATE TABLE IF NOT EXISTS segments_text_lengths (
  block INTEGER PRIMARY KEY,
  version INTEGER NOT NULL,
  rows INTEGER NOT NULL,
  tokens INTEGER NOT NULL,
  lengths BLOB NOT NULL
);
)SQL";

// A segments_au trigger from an earlier build fired on every update of a
// segment and rewrote its index entry even when its text stayed (a sync id
// or a speaker written to a million rows rewrote a million entries): it is
// replaced by the current one of the same kind (plain, or leaving encrypted
// text out). The index itself is right as it is and stays.
db::Result<void> replace_old_segments_update_trigger(db::Connection& conn) {
  auto probe = conn.prepare(kSegmentsUpdateTriggerProbe);
  if (!probe) return std::unexpected(probe.error());
  auto row = probe->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return {};
  const std::string sql = probe->column_text(0);
  if (sql.find("UPDATE OF") != std::string::npos) return {};
  const bool skips_encrypted = sql.find("text_nonce") != std::string::npos;
  return conn.exec_batch(skips_encrypted ? kSegmentsUpdateTriggerSkipEncrypted : kSegmentsUpdateTriggerPlain);
}

}  // namespace

db::Result<void> create_tables(db::Connection& conn) {
  if (auto done = conn.exec_batch(kSearchIndex); !done) return done;
  if (auto done = replace_old_segments_update_trigger(conn); !done) return done;
  return conn.exec_batch(kSearchLengths);
}

}  // namespace quil::search
