#include "automation/schema.hpp"

#include "db/db.hpp"

namespace quil::automation {
namespace {

const std::string_view kAutomationTables = R"SQL(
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
CREATE TABLE IF NOT EXISTS automation_run_log (
  id TEXT PRIMARY KEY,
  automation_rule_id TEXT NOT NULL,
  meeting_id TEXT NOT NULL,
  run_at TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'ok',
  kind TEXT,
  UNIQUE(automation_rule_id, meeting_id)
);
CREATE INDEX IF NOT EXISTS idx_automation_run_log_rule ON automation_run_log(automation_rule_id);
)SQL";

// Columns older stores lack, added in this order.
struct AutomationColumn {
  std::string_view column;
  std::string_view definition;
};
constexpr AutomationColumn kAutomationRulesColumns[] = {
    {"action_type", "TEXT NOT NULL DEFAULT 'insight'"},
    {"action_config", "TEXT NOT NULL DEFAULT '{}'"},
    {"conditions_json", "TEXT NOT NULL DEFAULT ''"},
    {"actions_json", "TEXT NOT NULL DEFAULT ''"},
    {"workspace_rule_id", "TEXT"},
};

// A rule mirrored from a cloud workspace is kept once.
const std::string_view kAutomationRulesWorkspaceIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_automation_rules_workspace_rule_id ON "
    "automation_rules(workspace_rule_id) WHERE workspace_rule_id IS NOT NULL;";

// What the results filed under a rule show of it: its name and action settings.
const std::string_view kAutomationRuleLabels = R"SQL(
CREATE VIEW IF NOT EXISTS automation_rule_labels AS
  SELECT id, name, action_config FROM automation_rules;
)SQL";

}  // namespace

db::Result<void> create_tables(db::Connection& conn) {
  if (auto done = conn.exec_batch(kAutomationTables); !done) return done;
  for (const AutomationColumn& c : kAutomationRulesColumns) {
    if (auto done = db::migrate_add_column(conn, "automation_rules", c.column, c.definition); !done) return done;
  }
  // The error kind of a failed run by name (error_kind_name); NULL for a
  // run that did not fail and for rows kept before runs had kinds, whose
  // stores gain the column here.
  if (auto done = db::migrate_add_column(conn, "automation_run_log", "kind", "TEXT"); !done) return done;
  if (auto done = conn.exec_batch(kAutomationRulesWorkspaceIndex); !done) return done;
  return conn.exec_batch(kAutomationRuleLabels);
}

}  // namespace quil::automation
