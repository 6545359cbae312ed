// The schema's keys and checks refuse bad rows and cascade where declared.
#include <gtest/gtest.h>

#include "app/store.hpp"
#include "db/db.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::db {
namespace {

using quil::testing::exec;
using quil::testing::exec_error;
using quil::testing::scalar;
using quil::testing::TempDir;

constexpr const char* kFixture = R"(
  INSERT INTO users (id, email) VALUES ('u1', 'a@example.com');
  INSERT INTO meetings (id, user_id) VALUES ('m1', 'u1'), ('m2', NULL);
  INSERT INTO segments (meeting_id, text) VALUES ('m1', 'seg');
  INSERT INTO notes (id, meeting_id) VALUES ('n1', 'm1');
  INSERT INTO workspaces (id, name) VALUES ('w1', 'team'), ('w2', 'other');
  INSERT INTO workspace_ip_allowlist (id, workspace_id, cidr) VALUES ('ip1', 'w1', '10.0.0.0/8');
  INSERT INTO byod_target_documents (id, user_id, workspace_id, notion_doc_id, notion_doc_type, title, url)
    VALUES ('d1', 'u1', 'ws', 'nd1', 'page', 'Doc', 'https://example.com/d1');
  INSERT INTO byod_doc_sections (id, target_doc_id, block_id, level, title, position)
    VALUES ('s1', 'd1', 'b1', 1, 'Heading', 0);
  INSERT INTO byod_mapping_rules (id, target_doc_id, source_type, dest_section_id) VALUES ('r1', 'd1', 'summary', 's1');
  INSERT INTO chat_sessions (id, created_at, updated_at) VALUES ('c1', 't', 't');
  INSERT INTO automation_rules (id, name, prompt, workspace_rule_id) VALUES ('a1', 'n', 'p', 'wr1');
  INSERT INTO sentinel_watches (user_id, vertical, topic, created_at) VALUES ('local', 'anime', 'Title', 't');
  INSERT INTO sentinel_signals (user_id, watch_id, vertical, topic, signal_kind, title, captured_at)
    VALUES ('local', 1, 'anime', 'Title', 'news', 'Headline', 't');
)";

class Constraints : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = app::open_store(dir_.path());
    ASSERT_TRUE(opened);
    conn_ = std::move(*opened);
    exec(conn_, kFixture);
  }
  TempDir dir_;
  Connection conn_;
};

TEST_F(Constraints, RefusedRowsNameTheirReason) {
  struct Case {
    const char* sql;
    const char* error;
  } cases[] = {
      // foreign keys
      {"INSERT INTO segments (meeting_id, text) VALUES ('nope', 'x')", "FOREIGN KEY constraint failed"},
      {"INSERT INTO notes (id, meeting_id) VALUES ('n9', 'nope')", "FOREIGN KEY constraint failed"},
      {"INSERT INTO meetings (id, user_id) VALUES ('m9', 'nobody')", "FOREIGN KEY constraint failed"},
      {"DELETE FROM meetings WHERE id = 'm1'", "FOREIGN KEY constraint failed"},
      {"INSERT INTO chat_messages (id, session_id, role, content, created_at) VALUES ('x', 'none', 'user', 'q', 't')",
       "FOREIGN KEY constraint failed"},
      {"INSERT INTO meeting_importance_history (id, meeting_id, signals_json, final_score, applied_model, "
       "decision_timestamp) VALUES ('h', 'nope', '{}', 1, 'gemini', 't')",
       "FOREIGN KEY constraint failed"},
      // checks
      {"INSERT INTO byod_mapping_rules (id, target_doc_id, source_type, dest_section_id, dest_doc_id) "
       "VALUES ('r2', 'd1', 'decisions', 's1', 'd1')",
       "CHECK constraint failed: (dest_section_id IS NOT NULL AND dest_doc_id IS NULL) OR (dest_section_id IS NULL "
       "AND dest_doc_id IS NOT NULL)"},
      {"INSERT INTO byod_mapping_rules (id, target_doc_id, source_type) VALUES ('r3', 'd1', 'decisions')",
       "CHECK constraint failed: (dest_section_id IS NOT NULL AND dest_doc_id IS NULL) OR (dest_section_id IS NULL "
       "AND dest_doc_id IS NOT NULL)"},
      {"INSERT INTO meeting_tags (meeting_id, tag_id, source, created_at) VALUES ('m1', 't1', 'robot', 't')",
       "CHECK constraint failed: source IN ('user', 'auto')"},
      {"INSERT INTO byod_doc_sections (id, target_doc_id, block_id, level, title, position) "
       "VALUES ('s9', 'd1', 'b', 4, 'x', 1)",
       "CHECK constraint failed: level BETWEEN 0 AND 3"},
      {"INSERT INTO meeting_importance_history (id, meeting_id, signals_json, final_score, applied_model, "
       "decision_timestamp) VALUES ('h', 'm1', '{}', 1, 'gpt', 't')",
       "CHECK constraint failed: applied_model IN ('sonnet', 'gemini')"},
      {"INSERT INTO pilgrimage (id) VALUES (2)", "CHECK constraint failed: id = 1"},
      {"INSERT INTO companion (id, kind) VALUES ('me', 'tanuki')", "CHECK constraint failed: kind IN ('kon', 'koma', 'toki')"},
      {"INSERT INTO byod_target_documents (id, user_id, workspace_id, notion_doc_id, notion_doc_type, title, url) "
       "VALUES ('d2', 'u1', 'ws', 'nd2', 'block', 'Doc', 'u')",
       "CHECK constraint failed: notion_doc_type IN ('page', 'database')"},
      // unique keys
      {"INSERT INTO automation_rules (id, name, prompt, workspace_rule_id) VALUES ('a2', 'n', 'p', 'wr1')",
       "UNIQUE constraint failed: automation_rules.workspace_rule_id"},
      {"INSERT INTO sentinel_watches (user_id, vertical, topic, created_at) VALUES ('local', 'anime', 'Title', 't2')",
       "UNIQUE constraint failed: sentinel_watches.user_id, sentinel_watches.vertical, sentinel_watches.topic"},
      {"INSERT INTO sentinel_signals (user_id, watch_id, vertical, topic, signal_kind, title, captured_at) "
       "VALUES ('local', 1, 'anime', 'Other', 'news', 'Headline', 't2')",
       "UNIQUE constraint failed: sentinel_signals.user_id, sentinel_signals.watch_id, sentinel_signals.signal_kind, "
       "sentinel_signals.title"},
      {"INSERT INTO workspace_ip_allowlist (id, workspace_id, cidr) VALUES ('ip2', 'w1', '10.0.0.0/8')",
       "UNIQUE constraint failed: workspace_ip_allowlist.workspace_id, workspace_ip_allowlist.cidr"},
      {"INSERT INTO notes (id, meeting_id) VALUES ('n2', 'm1')", "UNIQUE constraint failed: notes.meeting_id"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exec_error(conn_, c.sql), c.error) << c.sql;
  }
}

TEST_F(Constraints, AcceptedRowsThatLookAlike) {
  for (const char* sql : {
           "INSERT INTO meetings (id, user_id) VALUES ('m3', NULL)",
           "INSERT INTO automation_rules (id, name, prompt) VALUES ('a3', 'n', 'p')",
           "INSERT INTO automation_rules (id, name, prompt) VALUES ('a4', 'n', 'p')",
           "INSERT INTO workspace_ip_allowlist (id, workspace_id, cidr) VALUES ('ip3', 'w2', '10.0.0.0/8')",
           "INSERT INTO byod_mapping_rules (id, target_doc_id, source_type, dest_doc_id) VALUES ('r4', 'd1', 'x', 'd1')",
           "INSERT INTO pilgrimage (id) VALUES (1)",
           "INSERT OR IGNORE INTO sentinel_signals (user_id, watch_id, vertical, topic, signal_kind, title, captured_at) "
           "VALUES ('local', 1, 'anime', 'Title', 'news', 'Headline', 't3')",
       }) {
    EXPECT_EQ(exec_error(conn_, sql), "") << sql;
  }
}

TEST_F(Constraints, DeletesCascadeWhereDeclared) {
  exec(conn_, "DELETE FROM byod_target_documents WHERE id = 'd1'");
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM byod_doc_sections"), "0");
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM byod_mapping_rules"), "0");

  exec(conn_, "DELETE FROM workspaces WHERE id = 'w1'");
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM workspace_ip_allowlist"), "0");

  // A meeting goes only after its dependent rows.
  exec(conn_, "DELETE FROM segments; DELETE FROM notes; DELETE FROM meetings WHERE id = 'm1'");
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM meetings"), "1");
}

TEST_F(Constraints, DeletingASectionRemovesTheRulesThatPointAtIt) {
  exec(conn_, "DELETE FROM byod_doc_sections WHERE id = 's1'");
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM byod_mapping_rules"), "0");
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM byod_target_documents"), "1");
}

TEST_F(Constraints, WorkspaceWithMembersCannotBeDeletedFirst) {
  exec(conn_, "INSERT INTO workspace_members (workspace_id, user_id, role) VALUES ('w2', 'u1', 'owner')");
  EXPECT_EQ(exec_error(conn_, "DELETE FROM workspaces WHERE id = 'w2'"), "FOREIGN KEY constraint failed");
}

}  // namespace
}  // namespace quil::db
