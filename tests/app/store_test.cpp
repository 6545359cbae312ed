#include "app/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>
#include <set>
#include <stdexcept>

#include "db/db.hpp"
#include "meetings/segment_sync_ids.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::db {
namespace {

using quil::testing::column;
using quil::testing::dump;
using quil::testing::exec;
using quil::testing::scalar;
using quil::testing::table_columns;
using quil::testing::TempDir;

Connection open_store(const TempDir& dir) { return quil::testing::open_store(dir.path()); }

std::set<std::string> objects_of_type(Connection& conn, std::string_view type) {
  // FTS5 keeps its data in shadow tables named after the index; SQLite adds
  // sqlite_sequence and automatic indexes. Only our own objects are compared.
  auto names = column(conn, fmt::format("SELECT name FROM sqlite_master WHERE type = '{}' "
                                        "AND name NOT LIKE 'sqlite_%' AND name NOT GLOB '*_fts_*'",
                                        type));
  return {names.begin(), names.end()};
}

TEST(InitDb, NewDirectoryGetsEveryTableIndexAndTrigger) {
  TempDir dir;
  Connection conn = open_store(dir);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "quil.db"));

  const std::set<std::string> tables = {
      // meetings core and sync
      "users", "meetings", "segments", "notes", "segments_fts", "segments_text_versions", "segments_text_lengths", "sync_queue",
      "device_sync_watermark", "preferences", "meeting_failures", "follow_up_failures",
      // knowledge, automation, personal
      "dictionary", "type_sessions", "dictation_history", "auto_learn_candidates", "documents", "knowledge_entries",
      "knowledge_fts", "suggestions", "corrections", "entities", "entity_mentions", "minutes_fts",
      "minutes_embeddings", "chat_sessions", "chat_messages", "automation_rules", "automation_rule_approvals",
      "workspace_rule_mirrors", "insight_results",
      "automation_run_log", "tags", "meeting_tags", "user_profile", "meeting_importance_history",
      "byod_target_documents", "byod_doc_sections", "byod_mapping_rules", "contact_photos",
      // calendar, workspaces, market intelligence
      "calendar_events_cache", "calendar_event_optout", "meeting_auto_stop_optout", "workspaces",
      "workspace_members", "workspace_invites", "workspace_ip_allowlist", "competitor_snapshots", "sentinel_watches",
      "sentinel_signals", "sentinel_signals_local_cache", "sentinel_sync_watermark", "external_signal_cache",
      "pack_result_cache",
      // rewards
      "companion", "shrines", "goshuin", "pilgrimage", "focus_session", "task_priority", "league_week",
      // files of deleted meetings still to be removed
      "pending_media_removals",
      // what went out once per notes generation
      "notes_generations", "follow_up_effects",
      // the copies a reader of the file takes instead of making them
      "reader_copies", "reader_copies_version",
      // the task list, audit log, auto-recorded events, replacements, rewards,
      // security policies, title tracker and recurring workflow patterns
      "action_items_tracker", "action_item_user_marks", "audit_log", "calendar_autorecord_events", "replacements",
      "rewarded_items", "security_policies", "ip_timeline_events", "sns_buzz_metrics", "recurring_workflow_patterns"};
  const std::set<std::string> indexes = {
      "idx_meetings_status", "idx_meetings_user_date", "idx_segments_meeting", "idx_segments_sync_id",
      "idx_notes_meeting", "idx_notes_meeting_unique", "idx_dictionary_user", "idx_dictation_history_created",
      "idx_corrections_meeting", "idx_entity_mentions_entity", "idx_minutes_embeddings_model",
      "idx_chat_sessions_updated", "idx_chat_messages_session", "idx_automation_rules_workspace_rule_id",
      "idx_insight_results_rule", "idx_insight_results_meeting", "idx_automation_run_log_rule",
      "idx_meeting_tags_meeting", "idx_meeting_tags_tag", "idx_importance_history_meeting",
      "idx_byod_target_documents_user", "idx_byod_doc_sections_target", "idx_byod_mapping_rules_target",
      "idx_calendar_events_cache_cached_at", "idx_calendar_events_cache_start_instant", "idx_calendar_events_cache_length", "idx_workspace_ip_allowlist_workspace_id",
      "idx_competitor_snapshots_lookup", "idx_sentinel_watches_user", "idx_sentinel_watches_unique",
      "idx_sentinel_signals_recent", "idx_sentinel_signals_dedupe", "idx_sslc_dedupe", "idx_sslc_topic",
      "idx_sslc_updated", "idx_pack_result_cache_lookup",
      // the readers' hot paths
      "idx_entity_mentions_entity_meeting", "idx_meetings_trashed", "idx_meetings_recent",
      "idx_meetings_summary", "idx_entity_mentions_meeting_entity", "idx_segments_speaker", "idx_segments_text_ending", "idx_meetings_title", "idx_meetings_newest",
      "idx_meetings_title_date",
      // of the tables the modules above make with their own statements
      "idx_action_items_assignee", "idx_action_items_deadline", "idx_action_items_meeting", "idx_action_items_order",
      "idx_audit_log_action", "idx_audit_log_timestamp", "idx_audit_log_user_id", "idx_buzz_metrics_range",
      "idx_buzz_metrics_unique", "idx_ip_timeline_events_range", "idx_recurring_patterns_hash", "idx_sslc_cloud_row_no_url"};
  const std::set<std::string> triggers = {"segments_ai",  "segments_ad",  "segments_au",
                                          "segments_text_versions_ai", "segments_text_versions_ad",
                                          "segments_text_versions_au", "knowledge_ai", "knowledge_ad",
                                          "knowledge_au", "action_item_user_marks_follow"};
  std::set<std::string> triggers_with_copies = triggers;
  for (const std::string table : {"meetings", "entities", "entity_mentions", "users", "action_items_tracker"}) {
    for (const std::string event : {"ai", "au", "ad"}) triggers_with_copies.insert("reader_copies_" + table + "_" + event);
  }
  EXPECT_EQ(objects_of_type(conn, "table"), tables);
  EXPECT_EQ(objects_of_type(conn, "index"), indexes);
  EXPECT_EQ(objects_of_type(conn, "trigger"), triggers_with_copies);
  EXPECT_EQ(objects_of_type(conn, "view"), (std::set<std::string>{"meeting_basics", "entity_meeting_links", "automation_rule_labels", "segment_keys", "notes_keys", "user_names"}));

  const std::vector<std::string> meeting_columns = {
      "id", "user_id", "title", "date", "duration_sec", "audio_path", "status", "created_at",
      "project", "meeting_type", "participants", "attendee_emails", "organizer", "audio_retention_days",
      "updated_at", "version", "device_id", "video_path", "video_duration_sec", "video_size_bytes",
      "r2_video_key", "video_expires_at", "video_upload_status", "followup_draft_at", "deleted_at",
      "user_notes", "source", "title_set_by_user"};
  EXPECT_EQ(table_columns(conn, "meetings"), meeting_columns);
  EXPECT_EQ(table_columns(conn, "segments"),
            (std::vector<std::string>{"id", "meeting_id", "speaker", "start_sec", "end_sec", "text", "words_json",
                                      "is_edited", "updated_at", "sync_id"}));
  EXPECT_EQ(table_columns(conn, "notes"),
            (std::vector<std::string>{"id", "meeting_id", "model", "summary", "decisions", "action_items",
                                      "key_numbers", "suggestions", "entities", "raw_json", "created_at",
                                      "open_topics", "updated_at", "fields_updated_at"}));
  EXPECT_EQ(table_columns(conn, "automation_rules"),
            (std::vector<std::string>{"id", "name", "prompt", "meeting_type_filter", "enabled", "created_at",
                                      "action_type", "action_config", "conditions_json", "actions_json",
                                      "workspace_rule_id"}));
  EXPECT_EQ(table_columns(conn, "users"), (std::vector<std::string>{"id", "email", "created_at", "full_name"}));
  EXPECT_EQ(table_columns(conn, "entities").back(), "crm_url");
  EXPECT_EQ(table_columns(conn, "insight_results").back(), "records_json");
}

// The modules' tables go in as one transaction: one that cannot make its
// tables stops the open with its own words, and the file keeps nothing the
// modules before it made, so the next open starts over from the same file.
TEST(OpenStore, AModuleThatCannotMakeItsTablesLeavesTheFileAsItWas) {
  TempDir dir;
  {
    auto floor = init_db(dir.path());
    ASSERT_TRUE(floor);
    exec(*floor, "CREATE VIEW action_items_tracker AS SELECT 1 AS id");
  }
  auto failed = app::open_store(dir.path());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Failed to create action_items_tracker table: views may not be indexed");
  auto conn = init_db(dir.path());
  ASSERT_TRUE(conn);
  EXPECT_EQ(column(*conn, "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name"),
            (std::vector<std::string>{"action_items_tracker", "preferences"}));

  exec(*conn, "DROP VIEW action_items_tracker");
  auto opened = app::open_store(dir.path());
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(sqlite_table_exists(*opened, "action_items_tracker"));
  EXPECT_TRUE(sqlite_table_exists(*opened, "audit_log"));  // the first module's, made again
}

TEST(InitDb, SecondRunChangesNoShapeAndNoRow) {
  TempDir dir;
  {
    Connection conn = open_store(dir);
    exec(conn, R"(
      INSERT INTO users (id, email) VALUES ('u1', 'a@example.com');
      INSERT INTO meetings (id, user_id, title) VALUES ('m1', 'u1', '定例');
      INSERT INTO segments (meeting_id, speaker, start_sec, end_sec, text) VALUES ('m1', 'A', 0, 1, 'こんにちは');
      INSERT INTO notes (id, meeting_id, summary) VALUES ('n1', 'm1', '要約');
      INSERT INTO minutes_fts (meeting_id, title, content) VALUES ('m1', '定例', '要約');
      INSERT INTO automation_rules (id, name, prompt) VALUES ('r1', 'rule', 'p');
    )");
  }
  std::string before, after;
  {
    Connection conn = open_store(dir);
    before = dump(conn);
  }
  {
    Connection conn = open_store(dir);
    after = dump(conn);
  }
  EXPECT_EQ(before, after);
  EXPECT_NE(before.find("segments:|1|m1|A|"), std::string::npos);
}

// The commands that open a connection of their own (the tag commands) open
// the store while a long writer holds its write lock for a batch: an
// up-to-date store opens without writing, so the opening neither waits for
// the lock nor is refused inside its transaction.
TEST(InitDb, AnUpToDateStoreOpensWhileAnotherConnectionHoldsTheWriteLock) {
  TempDir dir;
  { Connection conn = open_store(dir); }
  auto writer = Connection::open((dir.path() / kDbFileName).string());
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->exec_batch("BEGIN IMMEDIATE; INSERT INTO meetings (id) VALUES ('held');"));
  auto conn = init_db(dir.path());
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(writer->exec_batch("COMMIT"));
  EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) FROM meetings"), "1");
}

// The program opens the store from many threads at start-up (each run,
// each start-up pass), so the opening of an existing store must hold while
// others open it and write to it at the same time.
TEST(InitDb, ManyConnectionsOpeningAnExistingStoreAtOnceAllSucceed) {
  TempDir dir;
  { Connection conn = open_store(dir); }
  std::atomic<int> failures{0};
  std::string first_error;
  std::mutex error_mutex;
  std::vector<std::thread> threads;
  // Features create their own tables beside the openings.
  threads.emplace_back([&] {
    Connection conn = open_store(dir);
    for (int i = 0; i < 300; ++i) {
      (void)conn.exec_batch(fmt::format("CREATE TABLE IF NOT EXISTS feature_{0} (id INTEGER PRIMARY KEY); "
                                        "ALTER TABLE feature_{0} ADD COLUMN extra TEXT;", i));
      if (i % 10 == 0) (void)conn.exec_batch(fmt::format("ALTER TABLE segments ADD COLUMN extra_{} TEXT;", i));
    }
  });
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        auto conn = app::open_store(dir.path());
        if (!conn) {
          ++failures;
          std::lock_guard lock(error_mutex);
          if (first_error.empty()) first_error = conn.error().message();
          continue;
        }
        (void)conn->execute("INSERT INTO meetings (id, title) VALUES (?1, 'x')",
                            "m-" + std::to_string(t) + "-" + std::to_string(round));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0) << first_error;
}

TEST(InitDb, MigratesAnOldFileKeepingItsRows) {
  TempDir dir;
  {
    // A file from before most migrations: base columns only, the old
    // minutes index shape, segments without sync ids.
    auto conn = Connection::open((dir.path() / "quil.db").string());
    ASSERT_TRUE(conn);
    exec(*conn, R"(
      CREATE TABLE users (id TEXT PRIMARY KEY, email TEXT NOT NULL, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);
      CREATE TABLE meetings (id TEXT PRIMARY KEY, user_id TEXT REFERENCES users(id), title TEXT, date TIMESTAMP,
        duration_sec INTEGER, audio_path TEXT, status TEXT DEFAULT 'recording',
        created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);
      CREATE TABLE segments (id INTEGER PRIMARY KEY AUTOINCREMENT, meeting_id TEXT REFERENCES meetings(id),
        speaker TEXT, start_sec REAL, end_sec REAL, text TEXT);
      CREATE VIRTUAL TABLE segments_fts USING fts5(text, content='segments', content_rowid='id', tokenize='trigram');
      CREATE TRIGGER segments_ai AFTER INSERT ON segments BEGIN
        INSERT INTO segments_fts(rowid, text) VALUES (new.id, new.text);
      END;
      CREATE TABLE notes (id TEXT PRIMARY KEY, meeting_id TEXT REFERENCES meetings(id), model TEXT, summary TEXT,
        decisions TEXT, action_items TEXT, key_numbers TEXT, suggestions TEXT, entities TEXT, raw_json TEXT,
        created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);
      CREATE VIRTUAL TABLE minutes_fts USING fts5(title, content);
      INSERT INTO meetings (id, title, status) VALUES ('m1', '週次定例', 'ready'), ('m2', NULL, 'ready');
      INSERT INTO segments (meeting_id, speaker, text) VALUES ('m1', 'A', '一つ目'), ('m1', 'B', '二つ目');
      INSERT INTO notes (id, meeting_id, summary) VALUES ('n1', 'm1', '予算を承認'), ('n2', 'm2', NULL);
      INSERT INTO minutes_fts (title, content) VALUES ('stale', 'stale');
    )");
  }
  Connection conn = open_store(dir);
  ASSERT_TRUE(meetings::fill_segment_sync_ids(conn));  // start-up's background work
  EXPECT_EQ(table_columns(conn, "meetings").back(), "title_set_by_user");
  EXPECT_EQ(column(conn, "SELECT version || '/' || meeting_type FROM meetings ORDER BY id"),
            (std::vector<std::string>{"1/generic", "1/generic"}));
  EXPECT_EQ(column(conn, "SELECT COALESCE(words_json, '<null>') || '/' || is_edited FROM segments ORDER BY id"),
            (std::vector<std::string>{"<null>/0", "<null>/0"}));
  for (const auto& id : column(conn, "SELECT sync_id FROM segments")) {
    EXPECT_EQ(id.size(), 32u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  EXPECT_EQ(column(conn, "SELECT meeting_id || '|' || title || '|' || content FROM minutes_fts ORDER BY meeting_id"),
            (std::vector<std::string>{"m1|週次定例|予算を承認", "m2||"}));
  EXPECT_EQ(scalar(conn, "SELECT meeting_id FROM minutes_fts WHERE minutes_fts MATCH '予算を'"), "m1");
}

TEST(InitDb, MentionsByMeetingIndexGivesWayToTheCoveringOne) {
  TempDir dir;
  {
    Connection conn = open_store(dir);
    exec(conn, "DROP INDEX idx_entity_mentions_meeting_entity;"
               "CREATE INDEX idx_entity_mentions_meeting ON entity_mentions(meeting_id);");
  }
  Connection conn = open_store(dir);
  EXPECT_EQ(column(conn, "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'entity_mentions' "
                         "AND name LIKE 'idx_entity_mentions_meeting%'"),
            (std::vector<std::string>{"idx_entity_mentions_meeting_entity"}));
}

TEST(InitDb, NotesDeduplicationKeepsTheLastRowOfEachMeeting) {
  TempDir dir;
  {
    Connection conn = open_store(dir);
    exec(conn, R"(
      DROP INDEX idx_notes_meeting_unique;
      INSERT INTO meetings (id) VALUES ('m1'), ('m2');
      INSERT INTO notes (id, meeting_id, summary) VALUES ('a', 'm1', 'first'), ('b', 'm1', 'second'),
        ('c', 'm2', 'only'), ('d', 'm1', 'third'), ('e', NULL, 'orphan 1'), ('f', NULL, 'orphan 2');
    )");
  }
  Connection conn = open_store(dir);
  EXPECT_EQ(column(conn, "SELECT id || ':' || summary FROM notes ORDER BY id"),
            (std::vector<std::string>{"c:only", "d:third", "f:orphan 2"}));
  EXPECT_NE(quil::testing::exec_error(conn, "INSERT INTO notes (id, meeting_id) VALUES ('g', 'm2')"), "");
}

TEST(InitDb, SyncIdBackfillFillsEmptyIdsOnceAndKeepsExistingOnes) {
  TempDir dir;
  {
    Connection conn = open_store(dir);
    exec(conn, R"(
      INSERT INTO meetings (id) VALUES ('m1');
      INSERT INTO segments (meeting_id, text, sync_id) VALUES ('m1', 'kept', '6f1c2d4e-0000-4000-8000-000000000001');
      INSERT INTO segments (meeting_id, text, sync_id) VALUES ('m1', 'empty', '');
      INSERT INTO segments (meeting_id, text, sync_id) VALUES ('m1', 'null', NULL);
    )");
  }
  std::vector<std::string> first;
  {
    Connection conn = open_store(dir);
    ASSERT_TRUE(meetings::fill_segment_sync_ids(conn));  // start-up's background work
    first = column(conn, "SELECT sync_id FROM segments ORDER BY id");
  }
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0], "6f1c2d4e-0000-4000-8000-000000000001");
  EXPECT_EQ(first[1].size(), 32u);
  EXPECT_EQ(first[2].size(), 32u);
  EXPECT_NE(first[1], first[2]);
  Connection conn = open_store(dir);
  ASSERT_TRUE(meetings::fill_segment_sync_ids(conn));
  EXPECT_EQ(column(conn, "SELECT sync_id FROM segments ORDER BY id"), first);
}

TEST(InitDb, CurrentMinutesIndexIsLeftAlone) {
  TempDir dir;
  {
    Connection conn = open_store(dir);
    exec(conn, "INSERT INTO minutes_fts (meeting_id, title, content) VALUES ('gone', 'kept row', 'x')");
  }
  Connection conn = open_store(dir);
  EXPECT_EQ(scalar(conn, "SELECT title FROM minutes_fts"), "kept row");
}

TEST(InitDb, FailedMinutesRebuildKeepsTheOldIndexAndIsRetried) {
  TempDir dir;
  {
    // notes without a summary column: the refill fails after the old index
    // would already have been dropped.
    auto conn = Connection::open((dir.path() / "quil.db").string());
    ASSERT_TRUE(conn);
    exec(*conn, R"(
      CREATE TABLE notes (id TEXT PRIMARY KEY, meeting_id TEXT, model TEXT);
      CREATE VIRTUAL TABLE minutes_fts USING fts5(title, content);
      INSERT INTO minutes_fts (title, content) VALUES ('old', 'still searchable');
    )");
  }
  auto failed = app::open_store(dir.path());
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("summary"), std::string::npos) << failed.error().message();
  {
    auto conn = Connection::open((dir.path() / "quil.db").string());
    ASSERT_TRUE(conn);
    EXPECT_EQ(scalar(*conn, "SELECT content FROM minutes_fts"), "still searchable");
    // Once the cause is mended, the next open rebuilds.
    exec(*conn, "ALTER TABLE notes ADD COLUMN summary TEXT");
  }
  Connection conn = open_store(dir);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM minutes_fts"), "0");
  EXPECT_NE(scalar(conn, "SELECT sql FROM sqlite_master WHERE name = 'minutes_fts'").find("trigram"),
            std::string::npos);
}

TEST(InitDb, SegmentIndexFollowsEveryWrite) {
  TempDir dir;
  Connection conn = open_store(dir);
  exec(conn, "INSERT INTO meetings (id) VALUES ('m1'); "
             "INSERT INTO segments (meeting_id, speaker, text) VALUES ('m1', 'A', '見積もりの確認');");
  auto hits = [&](std::string_view q) {
    return scalar(conn, fmt::format("SELECT COUNT(*) FROM segments_fts WHERE segments_fts MATCH '{}'", q));
  };
  EXPECT_EQ(hits("見積もり"), "1");
  exec(conn, "UPDATE segments SET text = '納期の相談'");
  EXPECT_EQ(hits("見積もり"), "0");
  EXPECT_EQ(hits("納期の"), "1");
  exec(conn, "UPDATE segments SET speaker = 'B'");  // other columns rewrite the entry too
  EXPECT_EQ(hits("納期の"), "1");
  exec(conn, "DELETE FROM segments");
  EXPECT_EQ(hits("納期の"), "0");
}

TEST(InitDb, KnowledgeIndexFollowsContentUpdates) {
  TempDir dir;
  Connection conn = open_store(dir);
  exec(conn, "INSERT INTO knowledge_entries (id, source_type, title, content) VALUES ('k1', 'document', 't', "
             "'alpha bravo')");
  exec(conn, "UPDATE knowledge_entries SET content = 'charlie delta' WHERE id = 'k1'");
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM knowledge_fts WHERE knowledge_fts MATCH 'alpha'"), "0");
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM knowledge_fts WHERE knowledge_fts MATCH 'charlie'"), "1");
}

TEST(InitDb, DefaultsOfANewMeetingRow) {
  TempDir dir;
  Connection conn = open_store(dir);
  exec(conn, "INSERT INTO meetings (id) VALUES ('m1')");
  EXPECT_EQ(scalar(conn, "SELECT version || '/' || status || '/' || meeting_type || '/' || audio_retention_days "
                         "FROM meetings"),
            "1/recording/generic/7");
}

// Earlier versions wrote some failures as the meeting's title. Opening the
// store gives back exactly those fixed warnings (never a title the user
// typed, never any other text) and keeps the failure as its record.
TEST(InitDb, FixedWarningTitlesOfEarlierVersionsBecomeFailureRecords) {
  TempDir dir;
  {
    Connection conn = open_store(dir);
    exec(conn,
         "INSERT INTO meetings (id, status, title, title_set_by_user) VALUES "
         "('silent', 'error', '⚠️ 録音された音声がありません（マイクが接続され、ミュートになっていないか確認してください）', 0),"
         "('short', 'error', '録音が短すぎます', 0),"
         "('retried', 'ready', '⚠️ 文字起こしに失敗しました', 0),"
         "('typed', 'error', '録音が短すぎます', 1),"
         "('service', 'error', '⚠️ ElevenLabs API キーが無効です (キーを確認して再設定してください)', 0),"
         "('known', 'error', '⚠️ 音声が短く文字起こしできませんでした', 0),"
         "('named', 'error', '週次定例', 0);"
         "INSERT INTO meeting_failures (meeting_id, stage, code, message, failed_at) VALUES "
         "('known', 'processing', 'unauthorized', 'キーが無効です', '2025-01-01T00:00:00+00:00');");
  }
  const std::string want_titles =
      "known|NULL\n"
      "named|週次定例\n"
      "retried|NULL\n"
      "service|⚠️ ElevenLabs API キーが無効です (キーを確認して再設定してください)\n"
      "short|NULL\n"
      "silent|NULL\n"
      "typed|録音が短すぎます";
  const std::string want_failures =
      "known|unauthorized|キーが無効です\n"
      "short|too_short_recording|録音が短すぎます\n"
      "silent|empty_audio|録音された音声がありません（マイクが接続され、ミュートになっていないか確認してください）";
  for (int open = 0; open < 2; ++open) {  // the second open finds nothing left to change
    Connection conn = open_store(dir);
    EXPECT_EQ(scalar(conn, "SELECT group_concat(id || '|' || IFNULL(title, 'NULL'), char(10)) "
                           "FROM (SELECT id, title FROM meetings ORDER BY id)"),
              want_titles);
    EXPECT_EQ(scalar(conn, "SELECT group_concat(meeting_id || '|' || code || '|' || message, char(10)) "
                           "FROM (SELECT * FROM meeting_failures ORDER BY meeting_id)"),
              want_failures);
    EXPECT_EQ(scalar(conn, "SELECT count(*) FROM meeting_failures WHERE stage = 'processing' "
                           "AND failed_at LIKE '____-__-__T__:__:__%+00:00'"),
              "3");
  }
}

TEST(InitDb, LeavesTheShrineCatalogueToStartUp) {
  TempDir dir;
  Connection conn = open_store(dir);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM shrines"), "0");
}

}  // namespace
}  // namespace quil::db
