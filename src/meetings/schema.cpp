#include "meetings/schema.hpp"

#include <string>

#include "db/db.hpp"
#include "meetings/segment_sync_ids.hpp"
#include "util/time.hpp"

namespace quil::meetings {
namespace {

// The meeting records: users, meetings, their transcript lines, notes, the
// user's profile, contact photos, the Notion documents notes are filed into,
// the importance decisions and tags.
const std::string_view kMeetingsTables = R"SQL(
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS meetings (
  id TEXT PRIMARY KEY,
  user_id TEXT REFERENCES users(id),
  title TEXT,
  date TIMESTAMP,
  duration_sec INTEGER,
  audio_path TEXT,
  status TEXT DEFAULT 'recording',
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS segments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  meeting_id TEXT REFERENCES meetings(id),
  speaker TEXT,
  start_sec REAL,
  end_sec REAL,
  text TEXT,
  words_json TEXT
);
CREATE TABLE IF NOT EXISTS notes (
  id TEXT PRIMARY KEY,
  meeting_id TEXT REFERENCES meetings(id),
  model TEXT,
  summary TEXT,
  decisions TEXT,
  action_items TEXT,
  key_numbers TEXT,
  suggestions TEXT,
  entities TEXT,
  raw_json TEXT,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_meetings_status ON meetings(status);
CREATE INDEX IF NOT EXISTS idx_meetings_user_date ON meetings(user_id, date DESC);
CREATE INDEX IF NOT EXISTS idx_segments_meeting ON segments(meeting_id);
CREATE INDEX IF NOT EXISTS idx_notes_meeting ON notes(meeting_id);
CREATE TABLE IF NOT EXISTS user_profile (
  user_id TEXT PRIMARY KEY,
  display_name TEXT,
  role TEXT,
  company TEXT,
  industry TEXT,
  meeting_role TEXT DEFAULT 'participant',
  summary_style TEXT DEFAULT 'standard',
  writing_style TEXT DEFAULT 'desu_masu',
  action_item_format TEXT DEFAULT 'owner_deadline',
  keep_technical_terms INTEGER DEFAULT 1,
  custom_instructions TEXT,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS contact_photos (
  email TEXT PRIMARY KEY,
  photo_url TEXT NOT NULL,
  display_name TEXT,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS byod_target_documents (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  workspace_id TEXT NOT NULL,
  notion_doc_id TEXT NOT NULL,
  notion_doc_type TEXT NOT NULL CHECK (notion_doc_type IN ('page', 'database')),
  title TEXT NOT NULL,
  url TEXT NOT NULL,
  icon_emoji TEXT,
  last_updated_at TIMESTAMP,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (user_id, notion_doc_id)
);
CREATE INDEX IF NOT EXISTS idx_byod_target_documents_user ON byod_target_documents(user_id);
CREATE TABLE IF NOT EXISTS byod_doc_sections (
  id TEXT PRIMARY KEY,
  target_doc_id TEXT NOT NULL REFERENCES byod_target_documents(id) ON DELETE CASCADE,
  block_id TEXT NOT NULL,
  level INTEGER NOT NULL CHECK (level BETWEEN 0 AND 3),
  title TEXT NOT NULL,
  preview TEXT,
  semantic_category TEXT,
  position INTEGER NOT NULL,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_byod_doc_sections_target ON byod_doc_sections(target_doc_id, position);
CREATE TABLE IF NOT EXISTS byod_mapping_rules (
  id TEXT PRIMARY KEY,
  target_doc_id TEXT NOT NULL REFERENCES byod_target_documents(id) ON DELETE CASCADE,
  source_type TEXT NOT NULL,
  dest_section_id TEXT REFERENCES byod_doc_sections(id) ON DELETE CASCADE,
  dest_doc_id TEXT REFERENCES byod_target_documents(id) ON DELETE CASCADE,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  CHECK ((dest_section_id IS NOT NULL AND dest_doc_id IS NULL) OR (dest_section_id IS NULL AND dest_doc_id IS NOT NULL)),
  UNIQUE (target_doc_id, source_type)
);
CREATE INDEX IF NOT EXISTS idx_byod_mapping_rules_target ON byod_mapping_rules(target_doc_id);
CREATE TABLE IF NOT EXISTS meeting_importance_history (
  id TEXT PRIMARY KEY,
  meeting_id TEXT NOT NULL REFERENCES meetings(id),
  signals_json TEXT NOT NULL,
  final_score REAL NOT NULL,
  applied_model TEXT NOT NULL CHECK (applied_model IN ('sonnet', 'gemini')),
  decision_timestamp TIMESTAMP NOT NULL,
  user_override INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_importance_history_meeting ON meeting_importance_history(meeting_id, decision_timestamp);
CREATE TABLE IF NOT EXISTS tags (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS meeting_tags (
  meeting_id TEXT NOT NULL,
  tag_id TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT 'user' CHECK (source IN ('user', 'auto')),
  created_at TEXT NOT NULL,
  PRIMARY KEY (meeting_id, tag_id)
);
CREATE INDEX IF NOT EXISTS idx_meeting_tags_meeting ON meeting_tags(meeting_id);
CREATE INDEX IF NOT EXISTS idx_meeting_tags_tag ON meeting_tags(tag_id);
)SQL";

// Counts 1 when notes may hold more than one row for a meeting: the unique
// index that keeps them one per meeting is missing, or two rows have no
// meeting (which the index lets through). The de-duplication then keeps
// each meeting's last row (and the last of those without a meeting) and
// makes the index. Only a write when the probe says so, since a statement
// that writes takes the store's write lock even when it changes nothing.
const std::string_view kNotesOneRowPerMeetingProbe = R"SQL(
SELECT NOT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'idx_notes_meeting_unique')
    OR EXISTS (SELECT 1 FROM notes WHERE meeting_id IS NULL LIMIT 1 OFFSET 1)
)SQL";

const std::string_view kNotesOneRowPerMeeting = R"SQL(
DELETE FROM notes WHERE rowid NOT IN (SELECT MAX(rowid) FROM notes GROUP BY meeting_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_notes_meeting_unique ON notes(meeting_id);
)SQL";

struct MeetingsColumn {
  std::string_view table;
  std::string_view column;
  std::string_view definition;
};

// Columns older stores lack, added in this order before the sync ids' index.
constexpr MeetingsColumn kMeetingsColumnsFirst[] = {
    {"users", "full_name", "TEXT"},
    {"meetings", "project", "TEXT"},
    {"meetings", "meeting_type", "TEXT DEFAULT 'generic'"},
    {"meetings", "participants", "TEXT"},
    {"meetings", "attendee_emails", "TEXT"},
    {"meetings", "organizer", "TEXT"},
    {"meetings", "audio_retention_days", "INTEGER DEFAULT 7"},
    {"meetings", "updated_at", "TIMESTAMP"},
    {"segments", "is_edited", "INTEGER DEFAULT 0"},
    {"segments", "words_json", "TEXT"},
    {"notes", "open_topics", "TEXT"},
    {"meetings", "version", "INTEGER NOT NULL DEFAULT 1"},
    {"meetings", "device_id", "TEXT"},
    {"notes", "updated_at", "TEXT"},
    {"notes", "fields_updated_at", "TEXT"},
    {"segments", "updated_at", "TEXT"},
    {"segments", "sync_id", "TEXT"},
};

// And after it.
constexpr MeetingsColumn kMeetingsColumnsSecond[] = {
    {"meetings", "video_path", "TEXT"},
    {"meetings", "video_duration_sec", "INTEGER"},
    {"meetings", "video_size_bytes", "INTEGER"},
    {"meetings", "r2_video_key", "TEXT"},
    {"meetings", "video_expires_at", "TIMESTAMP"},
    {"meetings", "video_upload_status", "TEXT"},
    {"meetings", "followup_draft_at", "TEXT"},
    {"meetings", "deleted_at", "TEXT"},
    {"meetings", "user_notes", "TEXT"},
    {"meetings", "source", "TEXT"},
    // 1 once the user typed the title: generated titles no longer replace it.
    {"meetings", "title_set_by_user", "INTEGER NOT NULL DEFAULT 0"},
    // The block a scanned section sits in, which appends after it must name.
    {"byod_doc_sections", "parent_block_id", "TEXT"},
};

// A version per block of 1,024 segment ids, set anew (at random) by
// triggers whenever a segment of the block is inserted, changed or deleted,
// by any connection. Lets transcript search keep the index's document
// lengths in memory and read again only the blocks that changed
// (search/search_rank.hpp).
const std::string_view kSegmentTextVersions = R"SQL(
CREATE TABLE IF NOT EXISTS segments_text_versions (
  block INTEGER PRIMARY KEY,
  version INTEGER NOT NULL
);
CREATE TRIGGER IF NOT EXISTS segments_text_versions_ai AFTER INSERT ON segments BEGIN
  INSERT OR REPLACE INTO segments_text_versions (block, version) VALUES (new.id >> 10, random());
END;
CREATE TRIGGER IF NOT EXISTS segments_text_versions_ad AFTER DELETE ON segments BEGIN
  INSERT OR REPLACE INTO segments_text_versions (block, version) VALUES (old.id >> 10, random());
END;
CREATE TRIGGER IF NOT EXISTS segments_text_versions_au AFTER UPDATE ON segments BEGIN
  INSERT OR REPLACE INTO segments_text_versions (block, version) VALUES (old.id >> 10, random());
  INSERT OR REPLACE INTO segments_text_versions (block, version) VALUES (new.id >> 10, random());
END;
)SQL";

// One row per effect made (or being made) for one notes generation of a
// meeting, so notes generated again may be sent again; the meeting's
// current generation is set each time its notes are stored whole
// (meetings/follow_up_effects.hpp).
const std::string_view kFollowUpEffects = R"SQL(
CREATE TABLE IF NOT EXISTS notes_generations (
  meeting_id TEXT PRIMARY KEY REFERENCES meetings(id) ON DELETE CASCADE,
  generation TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS follow_up_effects (
  meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  generation TEXT NOT NULL,
  target TEXT NOT NULL,
  source TEXT NOT NULL CHECK (source IN ('follow_up', 'card')),
  sent INTEGER NOT NULL DEFAULT 0,
  at TEXT NOT NULL,
  PRIMARY KEY (meeting_id, generation, target)
);
)SQL";

// Indexes of the readers' hot paths: the trashed meetings, and meetings by
// the instant of their date (or creation) for the recent-meetings window,
// descending, so meetings of equal instant come in the order of their rows,
// as they did when the reader sorted the whole table; and segments by
// speaker label, so the dashboard counts each speaker's lines without
// reading the transcript.
const std::string_view kMeetingsReadPathIndexes = R"SQL(
CREATE INDEX IF NOT EXISTS idx_meetings_trashed ON meetings(deleted_at) WHERE deleted_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_meetings_recent ON meetings(julianday(COALESCE(date, created_at)) DESC);
CREATE INDEX IF NOT EXISTS idx_segments_speaker ON segments(speaker);
)SQL";

// Why a meeting's processing or its notes failed, one row a meeting (the
// pipeline's record, shown on the meeting's page).
const std::string_view kMeetingFailures = R"SQL(
CREATE TABLE IF NOT EXISTS meeting_failures (
  meeting_id TEXT PRIMARY KEY REFERENCES meetings(id) ON DELETE CASCADE,
  stage TEXT NOT NULL CHECK (stage IN ('processing', 'notes')),
  code TEXT NOT NULL,
  message TEXT NOT NULL,
  failed_at TEXT NOT NULL,
  kind TEXT
);
)SQL";

// What went wrong when a finished meeting was carried out (its Notion page,
// Slack message, ...): one row per step that failed, by the step's place
// in the order the steps start. kind is the error's kind by name (NULL in
// rows kept before failures had kinds, whose stores gain the column below).
const std::string_view kFollowUpFailures = R"SQL(
CREATE TABLE IF NOT EXISTS follow_up_failures (
  meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  step TEXT NOT NULL,
  place INTEGER NOT NULL,
  message TEXT NOT NULL,
  failed_at TEXT NOT NULL,
  kind TEXT,
  PRIMARY KEY (meeting_id, step)
);
)SQL";

// Indexes that answer the listings of many meetings by id without reading
// the table: a meeting's summary columns and trash mark by id (the meetings
// that mention a person or company, newest first, with their attendees).
// It holds every meeting, but its condition "id IS id" (always true) makes
// it partial: SQLite uses it only for a statement that states that
// condition itself ("m.id IS m.id"), so every other read of meetings keeps
// its plan and the order in which it meets rows (which orders rows that
// sort as equal). The title index holds each meeting's title beside its id,
// for a search that picks the meetings whose current title holds a text
// without reading the table; it too is partial ("title IS title") for the
// same reason.
const std::string_view kMeetingsListingIndexes = R"SQL(
CREATE INDEX IF NOT EXISTS idx_meetings_summary ON meetings(id, deleted_at, date, created_at, title, duration_sec, status, participants, attendee_emails) WHERE id IS id;
CREATE INDEX IF NOT EXISTS idx_meetings_title ON meetings(title, id) WHERE title IS title;
CREATE INDEX IF NOT EXISTS idx_meetings_newest ON meetings(date DESC, id) WHERE deleted_at IS NULL;
-- The title search's order with the title beside it: a reader with nothing
-- in its cache yet tests the newest titles first and stops at the limit,
-- instead of testing every title and reading each match's date from the table.
CREATE INDEX IF NOT EXISTS idx_meetings_title_date ON meetings(date DESC, title) WHERE title IS title;
)SQL";

// Read-only shapes this module publishes for the modules that join their
// rows to a meeting's: a meeting's id, title, date, length and trash mark;
// the keys of the lines and notes; the known users' addresses and names.
// Each selects columns of one table with no condition, so SQLite folds it
// into the statement that reads it and the plan is the table's own. A view
// is kept as first made: one whose columns change takes a new name.
const std::string_view kMeetingsViews = R"SQL(
CREATE VIEW IF NOT EXISTS meeting_basics AS
  SELECT id, title, date, duration_sec, deleted_at FROM meetings;
CREATE VIEW IF NOT EXISTS segment_keys AS
  SELECT sync_id, meeting_id, start_sec FROM segments;
CREATE VIEW IF NOT EXISTS notes_keys AS
  SELECT meeting_id FROM notes;
CREATE VIEW IF NOT EXISTS user_names AS
  SELECT id, email, full_name FROM users;
)SQL";

template <size_t N>
db::Result<void> add_meetings_columns(db::Connection& conn, const MeetingsColumn (&columns)[N]) {
  for (const MeetingsColumn& c : columns) {
    if (auto done = db::migrate_add_column(conn, c.table, c.column, c.definition); !done) return done;
  }
  return {};
}

// An up-to-date store is opened without a write: every command that opens
// its own connection would otherwise wait for the write lock.
db::Result<void> keep_one_notes_row_per_meeting(db::Connection& conn) {
  auto probe = conn.prepare(kNotesOneRowPerMeetingProbe);
  if (!probe) return std::unexpected(probe.error());
  auto row = probe->step();
  if (!row) return std::unexpected(row.error());
  if (!*row || probe->column_int(0) == 0) return {};
  return conn.exec_batch(kNotesOneRowPerMeeting);
}

// The unique index of sync ids is made here only while there is no segment
// (a new store): in a store with segments, some may still lack a sync id,
// and giving them one is long work that start-up does off this path
// (meetings/segment_sync_ids.hpp), making the index when it is done.
db::Result<void> index_sync_ids_of_a_store_without_segments(db::Connection& conn) {
  auto probe = conn.prepare(
      "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'idx_segments_sync_id'), "
      "EXISTS (SELECT 1 FROM segments)");
  if (!probe) return std::unexpected(probe.error());
  auto row = probe->step();
  if (!row) return std::unexpected(row.error());
  if (*row && (probe->column_int(0) != 0 || probe->column_int(1) != 0)) return {};
  return conn.exec_batch(kSegmentSyncIdIndex);
}

// The fixed failure warnings earlier versions wrote as a meeting's title,
// with the failure each one stands for.
struct WarningTitle {
  const char* title;
  const char* code;
  const char* message;
};
constexpr WarningTitle kWarningTitles[] = {
    {"⚠️ 録音された音声がありません（マイクが接続され、ミュートになっていないか確認してください）", "empty_audio",
     "録音された音声がありません（マイクが接続され、ミュートになっていないか確認してください）"},
    {"⚠️ 文字起こしに失敗しました", "unknown", "文字起こしに失敗しました"},
    {"⚠️ 音声が短く文字起こしできませんでした", "too_short", "音声が短く文字起こしできませんでした"},
    {"録音が短すぎます", "too_short_recording", "録音が短すぎます"},
};

// A meeting titled with exactly one of those warnings (never one the user
// typed) gets its title back, none, so the page shows its default, and the
// warning becomes its failure record when it is still "error". Any other
// title is the meeting's own and stays. Stores without such a title pay one
// read and no write.
db::Result<void> repair_warning_titles(db::Connection& conn) {
  static_assert(std::size(kWarningTitles) == 4);
  {
    auto probe = conn.prepare(
        "SELECT 1 FROM meetings WHERE title IN (?1, ?2, ?3, ?4) AND title_set_by_user = 0 LIMIT 1");
    if (!probe) return std::unexpected(probe.error());
    for (int i = 0; i < 4; ++i) probe->bind(i + 1, std::string_view(kWarningTitles[i].title));
    auto row = probe->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
  auto tx = db::Savepoint::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  const std::string now = util::now_rfc3339();
  for (const WarningTitle& w : kWarningTitles) {
    auto recorded = conn.execute(
        "INSERT OR IGNORE INTO meeting_failures (meeting_id, stage, code, message, failed_at) "
        "SELECT id, 'processing', ?2, ?3, ?4 FROM meetings WHERE title = ?1 AND status = 'error' "
        "AND title_set_by_user = 0",
        std::string_view(w.title), std::string_view(w.code), std::string_view(w.message), now);
    if (!recorded) return std::unexpected(recorded.error());
    auto cleared = conn.execute("UPDATE meetings SET title = NULL WHERE title = ?1 AND title_set_by_user = 0",
                                std::string_view(w.title));
    if (!cleared) return std::unexpected(cleared.error());
  }
  return tx->release();
}

}  // namespace

db::Result<void> create_tables(db::Connection& conn) {
  if (auto done = conn.exec_batch(kMeetingsTables); !done) return done;
  if (auto done = keep_one_notes_row_per_meeting(conn); !done) return done;
  if (auto done = add_meetings_columns(conn, kMeetingsColumnsFirst); !done) return done;
  if (auto done = index_sync_ids_of_a_store_without_segments(conn); !done) return done;
  if (auto done = add_meetings_columns(conn, kMeetingsColumnsSecond); !done) return done;
  if (auto done = conn.exec_batch(kSegmentTextVersions); !done) return done;
  if (auto done = conn.exec_batch(kFollowUpEffects); !done) return done;
  if (auto done = conn.exec_batch(kMeetingsReadPathIndexes); !done) return done;
  if (auto done = conn.exec_batch(kMeetingFailures); !done) return done;
  if (auto done = conn.exec_batch(kFollowUpFailures); !done) return done;
  // Stores from before follow-up failures kept their kind: their rows read
  // with no kind, which the page says in a sentence of its own.
  if (auto done = db::migrate_add_column(conn, "follow_up_failures", "kind", "TEXT"); !done) return done;
  // The same for a meeting's own failure (its processing, its notes).
  if (auto done = db::migrate_add_column(conn, "meeting_failures", "kind", "TEXT"); !done) return done;
  if (auto done = repair_warning_titles(conn); !done) return done;
  if (auto done = conn.exec_batch(kMeetingsListingIndexes); !done) return done;
  return conn.exec_batch(kMeetingsViews);
}

}  // namespace quil::meetings
