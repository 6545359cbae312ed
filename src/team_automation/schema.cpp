#include "team_automation/schema.hpp"

namespace quil::team_automation {
namespace {

const std::string_view kTeamAutomationTables = R"SQL(
CREATE TABLE IF NOT EXISTS workspace_rule_mirrors (
  workspace_rule_id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  scope TEXT NOT NULL,
  withdrawn_at TEXT
);
)SQL";

}  // namespace

db::Result<void> create_tables(db::Connection& conn) { return conn.exec_batch(kTeamAutomationTables); }

}  // namespace quil::team_automation
