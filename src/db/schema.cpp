#include "db/schema.hpp"

namespace quil::db::schema {

const std::string_view kBase = R"SQL(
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
CREATE TABLE IF NOT EXISTS dictionary (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id TEXT REFERENCES users(id),
  term TEXT NOT NULL,
  reading TEXT,
  context TEXT,
  source TEXT DEFAULT 'manual',
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS type_sessions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id TEXT REFERENCES users(id),
  duration_sec INTEGER,
  mode TEXT,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE VIRTUAL TABLE IF NOT EXISTS segments_fts USING fts5(text, content='segments', content_rowid='id', tokenize='trigram');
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
CREATE TABLE IF NOT EXISTS suggestions (
  id TEXT PRIMARY KEY,
  suggestion_type TEXT NOT NULL,
  content TEXT NOT NULL,
  meeting_id TEXT,
  confidence REAL DEFAULT 0.8,
  dismissed INTEGER DEFAULT 0,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS sync_queue (
  id TEXT PRIMARY KEY,
  table_name TEXT NOT NULL,
  operation TEXT NOT NULL,
  data TEXT NOT NULL,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  synced INTEGER DEFAULT 0
);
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
CREATE TABLE IF NOT EXISTS workspaces (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  owner_id TEXT,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS workspace_members (
  workspace_id TEXT REFERENCES workspaces(id),
  user_id TEXT,
  role TEXT DEFAULT 'member',
  joined_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (workspace_id, user_id)
);
CREATE TABLE IF NOT EXISTS workspace_invites (
  id TEXT PRIMARY KEY,
  workspace_id TEXT REFERENCES workspaces(id),
  email TEXT NOT NULL,
  role TEXT DEFAULT 'member',
  status TEXT DEFAULT 'pending',
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS workspace_ip_allowlist (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  cidr TEXT NOT NULL,
  label TEXT,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (workspace_id, cidr)
);
CREATE INDEX IF NOT EXISTS idx_workspace_ip_allowlist_workspace_id ON workspace_ip_allowlist(workspace_id);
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
CREATE INDEX IF NOT EXISTS idx_meetings_status ON meetings(status);
CREATE INDEX IF NOT EXISTS idx_meetings_user_date ON meetings(user_id, date DESC);
CREATE INDEX IF NOT EXISTS idx_segments_meeting ON segments(meeting_id);
CREATE INDEX IF NOT EXISTS idx_notes_meeting ON notes(meeting_id);
CREATE INDEX IF NOT EXISTS idx_dictionary_user ON dictionary(user_id);
CREATE INDEX IF NOT EXISTS idx_corrections_meeting ON corrections(meeting_id);
CREATE INDEX IF NOT EXISTS idx_entity_mentions_entity ON entity_mentions(entity_id);
CREATE TABLE IF NOT EXISTS preferences (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS dictation_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  text TEXT NOT NULL,
  duration_sec REAL,
  word_count INTEGER,
  mode TEXT DEFAULT 'type',
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_dictation_history_created ON dictation_history(created_at DESC);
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
CREATE TABLE IF NOT EXISTS auto_learn_candidates (
  reading TEXT NOT NULL,
  term TEXT NOT NULL,
  count INTEGER NOT NULL DEFAULT 1,
  last_seen TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (reading, term)
);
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
CREATE TABLE IF NOT EXISTS sentinel_watches (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id TEXT NOT NULL,
  vertical TEXT NOT NULL,
  topic TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  watch_type TEXT NOT NULL DEFAULT 'topic'
);
CREATE INDEX IF NOT EXISTS idx_sentinel_watches_user ON sentinel_watches(user_id, enabled);
CREATE UNIQUE INDEX IF NOT EXISTS idx_sentinel_watches_unique ON sentinel_watches(user_id, vertical, topic);
CREATE TABLE IF NOT EXISTS sentinel_signals (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id TEXT NOT NULL,
  watch_id INTEGER,
  vertical TEXT NOT NULL,
  topic TEXT NOT NULL,
  signal_kind TEXT NOT NULL,
  title TEXT NOT NULL,
  body TEXT,
  url TEXT,
  captured_at TEXT NOT NULL,
  language TEXT
);
CREATE INDEX IF NOT EXISTS idx_sentinel_signals_recent ON sentinel_signals(user_id, vertical, captured_at DESC);
CREATE UNIQUE INDEX IF NOT EXISTS idx_sentinel_signals_dedupe ON sentinel_signals(user_id, watch_id, signal_kind, title);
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
CREATE TABLE IF NOT EXISTS external_signal_cache (
  vertical TEXT NOT NULL,
  topic TEXT NOT NULL,
  signals_json TEXT NOT NULL,
  fetched_at INTEGER NOT NULL,
  PRIMARY KEY (vertical, topic)
);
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
CREATE TABLE IF NOT EXISTS calendar_events_cache (
  event_id TEXT PRIMARY KEY,
  provider TEXT NOT NULL,
  title TEXT NOT NULL,
  description TEXT,
  start_at TEXT NOT NULL,
  end_at TEXT NOT NULL,
  attendees_json TEXT NOT NULL,
  conference_url TEXT,
  cached_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_calendar_events_cache_cached_at ON calendar_events_cache(cached_at);
CREATE INDEX IF NOT EXISTS idx_calendar_events_cache_start_instant ON calendar_events_cache(unixepoch(upper(start_at)));
-- The longest cached event first: how far before today an event that still
-- runs can have begun, which bounds that read on the start index.
CREATE INDEX IF NOT EXISTS idx_calendar_events_cache_length ON calendar_events_cache(unixepoch(upper(end_at)) - unixepoch(upper(start_at)));
CREATE TABLE IF NOT EXISTS contact_photos (
  email TEXT PRIMARY KEY,
  photo_url TEXT NOT NULL,
  display_name TEXT,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS calendar_event_optout (
  event_id TEXT PRIMARY KEY,
  reason TEXT,
  decided_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS meeting_auto_stop_optout (
  meeting_key TEXT PRIMARY KEY,
  always_manual INTEGER NOT NULL,
  decided_at TEXT NOT NULL
);
CREATE VIRTUAL TABLE IF NOT EXISTS minutes_fts USING fts5(meeting_id UNINDEXED, title, content, tokenize='trigram');
CREATE TABLE IF NOT EXISTS automation_rules (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  prompt TEXT NOT NULL,
  meeting_type_filter TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  action_type TEXT NOT NULL DEFAULT 'insight',
  action_config TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE IF NOT EXISTS automation_rule_approvals (
  rule_id TEXT PRIMARY KEY,
  fingerprint TEXT NOT NULL,
  approved_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS workspace_rule_mirrors (
  workspace_rule_id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  scope TEXT NOT NULL,
  withdrawn_at TEXT
);
CREATE TABLE IF NOT EXISTS insight_results (
  id TEXT PRIMARY KEY,
  automation_rule_id TEXT NOT NULL,
  meeting_id TEXT NOT NULL,
  items_json TEXT NOT NULL,
  generated_at TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_insight_results_rule ON insight_results(automation_rule_id);
CREATE INDEX IF NOT EXISTS idx_insight_results_meeting ON insight_results(meeting_id);
CREATE TABLE IF NOT EXISTS automation_run_log (
  id TEXT PRIMARY KEY,
  automation_rule_id TEXT NOT NULL,
  meeting_id TEXT NOT NULL,
  run_at TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'ok',
  UNIQUE(automation_rule_id, meeting_id)
);
CREATE INDEX IF NOT EXISTS idx_automation_run_log_rule ON automation_run_log(automation_rule_id);
CREATE TABLE IF NOT EXISTS minutes_embeddings (
  meeting_id TEXT PRIMARY KEY,
  embedding BLOB NOT NULL,
  embedding_model TEXT NOT NULL,
  source_hash TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_minutes_embeddings_model ON minutes_embeddings(embedding_model);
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

const std::string_view kSegmentSyncIdIndex = "CREATE UNIQUE INDEX IF NOT EXISTS idx_segments_sync_id ON segments(sync_id)";

const std::string_view kSegmentsUpdateTriggerProbe =
    "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = 'segments_au'";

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

const std::string_view kDeviceSyncWatermark = R"SQL(
CREATE TABLE IF NOT EXISTS device_sync_watermark (
  table_name TEXT NOT NULL,
  device_id TEXT NOT NULL DEFAULT '*',
  last_ts TEXT NOT NULL,
  last_row_id TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (table_name, device_id)
);
)SQL";

const std::string_view kAutomationRulesWorkspaceIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_automation_rules_workspace_rule_id ON "
    "automation_rules(workspace_rule_id) WHERE workspace_rule_id IS NOT NULL;";

const std::string_view kMinutesFtsShapeProbe =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'minutes_fts' "
    "AND sql LIKE '%meeting_id%' AND sql LIKE '%trigram%'";

const std::string_view kMinutesFtsRebuild = R"SQL(
DROP TABLE IF EXISTS minutes_fts;
CREATE VIRTUAL TABLE minutes_fts USING fts5(meeting_id UNINDEXED, title, content, tokenize='trigram');
INSERT INTO minutes_fts(meeting_id, title, content)
  SELECT n.meeting_id, COALESCE(m.title, ''), COALESCE(n.summary, '')
  FROM notes n JOIN meetings m ON m.id = n.meeting_id
  WHERE m.deleted_at IS NULL;
)SQL";

const std::string_view kKnowledgeFtsShapeProbe =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'knowledge_fts' AND sql LIKE '%trigram%'";

const std::string_view kKnowledgeFtsRebuild = R"SQL(
DROP TABLE IF EXISTS knowledge_fts;
CREATE VIRTUAL TABLE knowledge_fts USING fts5(title, content, content='knowledge_entries', content_rowid='rowid', tokenize='trigram');
INSERT INTO knowledge_fts(knowledge_fts) VALUES ('rebuild');
)SQL";

const std::string_view kSegmentsFtsTriggersProbe =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' "
    "AND name IN ('segments_ai', 'segments_ad', 'segments_au') AND sql LIKE '%text_nonce IS NULL%'";

const std::string_view kSegmentsFtsSkipEncrypted = R"SQL(
DROP TRIGGER IF EXISTS segments_ai;
DROP TRIGGER IF EXISTS segments_ad;
DROP TRIGGER IF EXISTS segments_au;
CREATE TRIGGER segments_ai AFTER INSERT ON segments WHEN new.text_nonce IS NULL BEGIN
  INSERT INTO segments_fts(rowid, text) VALUES (new.id, new.text);
END;
CREATE TRIGGER segments_ad AFTER DELETE ON segments WHEN old.text_nonce IS NULL BEGIN
  INSERT INTO segments_fts(segments_fts, rowid, text) VALUES('delete', old.id, old.text);
END;
CREATE TRIGGER segments_au AFTER UPDATE OF id, text, text_nonce ON segments
WHEN old.id IS NOT new.id OR old.text IS NOT new.text OR old.text_nonce IS NOT new.text_nonce BEGIN
  INSERT INTO segments_fts(segments_fts, rowid, text) SELECT 'delete', old.id, old.text WHERE old.text_nonce IS NULL;
  INSERT INTO segments_fts(rowid, text) SELECT new.id, new.text WHERE new.text_nonce IS NULL;
END;
CREATE INDEX IF NOT EXISTS idx_segments_encrypted ON segments(meeting_id, start_sec) WHERE text_nonce IS NOT NULL;
)SQL";

const std::string_view kSegmentsFtsRebuildPlain = R"SQL(
INSERT INTO segments_fts(segments_fts) VALUES('delete-all');
INSERT INTO segments_fts(rowid, text) SELECT id, text FROM segments WHERE text_nonce IS NULL;
)SQL";

const std::string_view kRewardTables = R"SQL(
CREATE TABLE IF NOT EXISTS companion (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL DEFAULT 'kon' CHECK (kind IN ('kon', 'koma', 'toki')),
  level INTEGER NOT NULL DEFAULT 1,
  xp INTEGER NOT NULL DEFAULT 0,
  chosen_at TEXT
);
CREATE TABLE IF NOT EXISTS shrines (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  rank INTEGER NOT NULL DEFAULT 1,
  deity TEXT,
  prefecture TEXT,
  lat REAL,
  lng REAL,
  maps_url TEXT,
  seal_style TEXT,
  anim_key TEXT
);
CREATE TABLE IF NOT EXISTS goshuin (
  shrine_id TEXT PRIMARY KEY,
  awarded_at TEXT NOT NULL,
  user_photo_path TEXT
);
CREATE TABLE IF NOT EXISTS pilgrimage (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  current_shrine_id TEXT,
  progress INTEGER NOT NULL DEFAULT 0,
  purified_steps INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS focus_session (
  id TEXT PRIMARY KEY,
  task_id TEXT,
  started_at TEXT NOT NULL,
  duration_sec INTEGER,
  completed INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS task_priority (
  action_item_id TEXT PRIMARY KEY,
  ai_rank INTEGER,
  reason TEXT,
  user_rank INTEGER,
  updated_at TEXT
);
CREATE TABLE IF NOT EXISTS league_week (
  week TEXT PRIMARY KEY,
  rank INTEGER,
  xp_delta INTEGER NOT NULL DEFAULT 0
);
)SQL";

const std::string_view kNotesOneRowPerMeetingProbe = R"SQL(
SELECT NOT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'idx_notes_meeting_unique')
    OR EXISTS (SELECT 1 FROM notes WHERE meeting_id IS NULL LIMIT 1 OFFSET 1)
)SQL";

const std::string_view kNotesOneRowPerMeeting = R"SQL(
DELETE FROM notes WHERE rowid NOT IN (SELECT MAX(rowid) FROM notes GROUP BY meeting_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_notes_meeting_unique ON notes(meeting_id);
)SQL";

const std::string_view kSegmentTextVersions = R"SQL(
CREATE TABLE IF NOT EXISTS segments_text_versions (
  block INTEGER PRIMARY KEY,
  version INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS segments_text_lengths (
  block INTEGER PRIMARY KEY,
  version INTEGER NOT NULL,
  rows INTEGER NOT NULL,
  tokens INTEGER NOT NULL,
  lengths BLOB NOT NULL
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

const std::string_view kReadPathIndexes = R"SQL(
CREATE INDEX IF NOT EXISTS idx_entity_mentions_entity_meeting ON entity_mentions(entity_id, meeting_id, created_at);
CREATE INDEX IF NOT EXISTS idx_meetings_trashed ON meetings(deleted_at) WHERE deleted_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_meetings_recent ON meetings(julianday(COALESCE(date, created_at)) DESC);
CREATE INDEX IF NOT EXISTS idx_segments_speaker ON segments(speaker);
-- A two-character search finds a pair at the very end of a text here: no
-- trigram of the transcript index starts with it there.
CREATE INDEX IF NOT EXISTS idx_segments_text_ending ON segments(lower(substr(text, -2)));
)SQL";

// One row per effect made (or being made) for one notes generation of a
// meeting, so notes generated again may be sent again; the meeting's
// current generation is set each time its notes are stored whole.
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

const std::string_view kPendingMediaRemovals = R"SQL(
CREATE TABLE IF NOT EXISTS pending_media_removals (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  meeting_id TEXT NOT NULL,
  audio_path TEXT,
  video_path TEXT,
  queued_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)SQL";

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
// rows kept before failures had kinds; db.cpp adds the column to older
// stores).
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

const std::string_view kListingIndexes = R"SQL(
CREATE INDEX IF NOT EXISTS idx_meetings_summary ON meetings(id, deleted_at, date, created_at, title, duration_sec, status, participants, attendee_emails) WHERE id IS id;
CREATE INDEX IF NOT EXISTS idx_entity_mentions_meeting_entity ON entity_mentions(meeting_id, entity_id);
DROP INDEX IF EXISTS idx_entity_mentions_meeting;
CREATE INDEX IF NOT EXISTS idx_meetings_title ON meetings(title, id) WHERE title IS title;
CREATE INDEX IF NOT EXISTS idx_meetings_newest ON meetings(date DESC, id) WHERE deleted_at IS NULL;
-- The title search's order with the title beside it: a reader with nothing
-- in its cache yet tests the newest titles first and stops at the limit,
-- instead of testing every title and reading each match's date from the table.
CREATE INDEX IF NOT EXISTS idx_meetings_title_date ON meetings(date DESC, title) WHERE title IS title;
)SQL";

const std::string_view kOwnerViews = R"SQL(
CREATE VIEW IF NOT EXISTS meeting_basics AS
  SELECT id, title, date, duration_sec, deleted_at FROM meetings;
CREATE VIEW IF NOT EXISTS segment_keys AS
  SELECT sync_id, meeting_id, start_sec FROM segments;
CREATE VIEW IF NOT EXISTS notes_keys AS
  SELECT meeting_id FROM notes;
CREATE VIEW IF NOT EXISTS entity_meeting_links AS
  SELECT entity_id, meeting_id FROM entity_mentions;
CREATE VIEW IF NOT EXISTS user_names AS
  SELECT id, email, full_name FROM users;
CREATE VIEW IF NOT EXISTS automation_rule_labels AS
  SELECT id, name, action_config FROM automation_rules;
)SQL";

const std::string_view kReaderCopies = R"SQL(
CREATE TABLE IF NOT EXISTS reader_copies_version (
  id INTEGER PRIMARY KEY CHECK (id = 0),
  version INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS reader_copies (
  name TEXT PRIMARY KEY,
  version INTEGER NOT NULL,
  schema_version INTEGER NOT NULL,
  data BLOB NOT NULL
);
)SQL";

std::string reader_copies_triggers(std::string_view table) {
  std::string sql;
  for (const auto& [suffix, event] : {std::pair{"ai", "INSERT"}, std::pair{"au", "UPDATE"}, std::pair{"ad", "DELETE"}}) {
    sql += "CREATE TRIGGER IF NOT EXISTS reader_copies_" + std::string(table) + "_" + suffix + " AFTER " + event +
           " ON " + std::string(table) +
           " BEGIN\n"
           "  INSERT OR REPLACE INTO reader_copies_version (id, version) VALUES (0, random());\n"
           "  DELETE FROM reader_copies;\n"
           "END;\n";
  }
  return sql;
}

}  // namespace quil::db::schema
