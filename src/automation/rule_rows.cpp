#include "automation/rule_rows.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

namespace quil::automation {
namespace {

std::string rule_row_text_or(const db::Statement& stmt, int column, std::string fallback) {
  if (stmt.column_type(column) != SQLITE_TEXT) return fallback;
  return stmt.column_text(column);
}

}  // namespace

db::Result<AutomationRule> read_rule_row(const db::Statement& stmt) {
  db::RowReader r(stmt);
  AutomationRule rule{.id = r.text(0), .name = r.text(1), .prompt = r.text(2), .meeting_type_filter = r.text(3),
                      .enabled = r.integer(4) != 0};
  if (r.failed()) return std::unexpected(r.error());
  rule.action_type = rule_row_text_or(stmt, 5, "insight");
  rule.action_config = rule_row_text_or(stmt, 6, "{}");
  rule.conditions_json = rule_row_text_or(stmt, 7, "");
  rule.actions_json = rule_row_text_or(stmt, 8, "");
  return rule;
}

std::optional<AutomationRule> rule_from_row(const db::Statement& stmt) {
  auto rule = read_rule_row(stmt);
  if (!rule) return std::nullopt;
  return std::move(*rule);
}

std::expected<std::vector<AutomationRule>, RuleRowsError> list_rule_rows(db::Connection& conn, RuleListing listing) {
  const std::string sql =
      listing == RuleListing::EnabledFirst
          ? fmt::format("SELECT {} FROM automation_rules ORDER BY enabled DESC, created_at ASC", kRuleRowColumns)
          : fmt::format("SELECT {} FROM automation_rules WHERE enabled = 1 AND action_type = 'insight'",
                        kRuleRowColumns);
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(RuleRowsError{RuleRowsError::Stage::Prepare, stmt.error()});
  std::vector<AutomationRule> rules;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(RuleRowsError{RuleRowsError::Stage::Query, row.error()});
    if (!*row) return rules;
    if (auto rule = rule_from_row(*stmt)) rules.push_back(std::move(*rule));
  }
}

db::Result<int64_t> set_rule_enabled(db::Connection& conn, std::string_view id, bool enabled) {
  return conn.execute("UPDATE automation_rules SET enabled = ?1 WHERE id = ?2", enabled ? 1 : 0, id);
}

db::Result<void> upsert_rule_row(db::Connection& conn, const AutomationRule& rule) {
  auto done = conn.execute(
      "INSERT INTO automation_rules (id, name, prompt, meeting_type_filter, enabled, action_type, action_config, "
      "conditions_json, actions_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, prompt = excluded.prompt, "
      "meeting_type_filter = excluded.meeting_type_filter, enabled = excluded.enabled, "
      "action_type = excluded.action_type, action_config = excluded.action_config, "
      "conditions_json = excluded.conditions_json, actions_json = excluded.actions_json",
      rule.id, rule.name, rule.prompt, rule.meeting_type_filter, rule.enabled ? 1 : 0, rule.action_type,
      rule.action_config, rule.conditions_json, rule.actions_json);
  if (!done) return std::unexpected(done.error());
  return {};
}

db::Result<int64_t> replace_rule_actions(db::Connection& conn, std::string_view id, std::string_view read_config,
                                         std::string_view read_actions, std::string_view action_config,
                                         std::string_view actions_json) {
  return conn.execute(
      "UPDATE automation_rules SET action_config = ?1, actions_json = ?2 "
      "WHERE id = ?3 AND action_config = ?4 AND actions_json = ?5",
      action_config, actions_json, id, read_config, read_actions);
}

db::Result<AutomationRule> load_rule_row(db::Connection& conn, std::string_view id) {
  auto stmt = conn.prepare(fmt::format("SELECT {} FROM automation_rules WHERE id = ?1", kRuleRowColumns));
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->bind(1, id).step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(db::DbError::no_rows());
  return read_rule_row(*stmt);
}

db::Result<std::optional<MirrorRow>> find_mirror_row(db::Connection& conn, std::string_view workspace_rule_id) {
  auto stmt = conn.prepare("SELECT id, enabled FROM automation_rules WHERE workspace_rule_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->bind(1, workspace_rule_id).step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<MirrorRow>();
  db::RowReader r(*stmt);
  MirrorRow mirror{.id = r.text(0), .enabled = r.integer(1) != 0};
  if (r.failed()) return std::unexpected(r.error());
  return std::optional<MirrorRow>(std::move(mirror));
}

db::Result<void> upsert_mirror_row(db::Connection& conn, const AutomationRule& rule, std::string_view workspace_rule_id) {
  auto done = conn.execute(
      "INSERT INTO automation_rules (id, name, prompt, meeting_type_filter, enabled, action_type, action_config, "
      "conditions_json, actions_json, workspace_rule_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, prompt = excluded.prompt, "
      "meeting_type_filter = excluded.meeting_type_filter, enabled = excluded.enabled, "
      "action_type = excluded.action_type, action_config = excluded.action_config, "
      "conditions_json = excluded.conditions_json, workspace_rule_id = excluded.workspace_rule_id",
      rule.id, rule.name, rule.prompt, rule.meeting_type_filter, rule.enabled ? 1 : 0, rule.action_type,
      rule.action_config, rule.conditions_json, rule.actions_json, workspace_rule_id);
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<std::vector<RuleLink>, RuleRowsError> list_rule_links(db::Connection& conn) {
  auto stmt = conn.prepare("SELECT id, workspace_rule_id FROM automation_rules WHERE workspace_rule_id IS NOT NULL");
  if (!stmt) return std::unexpected(RuleRowsError{RuleRowsError::Stage::Prepare, stmt.error()});
  std::vector<RuleLink> links;
  for (bool first = true;; first = false) {
    auto row = stmt->step();
    if (!row) {
      if (first) return std::unexpected(RuleRowsError{RuleRowsError::Stage::Query, row.error()});
      return links;
    }
    if (!*row) return links;
    db::RowReader r(*stmt);
    RuleLink link{.local_id = r.text(0), .workspace_rule_id = r.text(1)};
    if (!r.failed()) links.push_back(std::move(link));
  }
}

db::Result<int64_t> count_rule_rows(db::Connection& conn) {
  auto stmt = conn.prepare("SELECT COUNT(*) FROM automation_rules");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  return *row ? stmt->column_int(0) : 0;
}

db::Result<void> insert_rule_row_if_absent(db::Connection& conn, const AutomationRule& rule,
                                           std::string_view created_at) {
  auto done = conn.execute(
      "INSERT OR IGNORE INTO automation_rules (id, name, prompt, meeting_type_filter, enabled, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      rule.id, rule.name, rule.prompt, rule.meeting_type_filter, rule.enabled ? 1 : 0, created_at);
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace quil::automation
