#include "insights/schema.hpp"

#include "db/db.hpp"

namespace quil::insights {
namespace {

const std::string_view kInsightsTables = R"SQL(
CREATE TABLE IF NOT EXISTS suggestions (
  id TEXT PRIMARY KEY,
  suggestion_type TEXT NOT NULL,
  content TEXT NOT NULL,
  meeting_id TEXT,
  confidence REAL DEFAULT 0.8,
  dismissed INTEGER DEFAULT 0,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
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
)SQL";

}  // namespace

db::Result<void> create_tables(db::Connection& conn) {
  if (auto done = conn.exec_batch(kInsightsTables); !done) return done;
  return db::migrate_add_column(conn, "insight_results", "records_json", "TEXT NOT NULL DEFAULT ''");
}

}  // namespace quil::insights
