// The rules table (automation_rules) as its owner reads and writes it: the
// rule record, the two listings the rule pages and the insight run ask for,
// switching a rule on or off, saving a whole rule and seeding built-in
// rules into an empty table.
//
// Every function runs on a connection the caller holds (the shared one
// under its lock, or a private one) and takes no lock of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"

namespace quil::automation {

// One row of automation_rules. action_type "insight" marks an insight rule;
// the other types are actions a run carries out.
struct AutomationRule {
  std::string id;
  std::string name;
  std::string prompt;
  std::string meeting_type_filter;
  bool enabled = false;
  std::string action_type = "insight";
  std::string action_config = "{}";
  std::string conditions_json;
  std::string actions_json;
};

// The rule of a row of the nine columns kRuleRowColumns selects, in that
// order; nullopt when id, name, prompt, filter or the enabled flag does not
// read. A later column that is not text takes its default ("insight", "{}",
// "", "").
inline constexpr std::string_view kRuleRowColumns =
    "id, name, prompt, meeting_type_filter, enabled, action_type, action_config, conditions_json, actions_json";
std::optional<AutomationRule> rule_from_row(const db::Statement& stmt);
// The same with the reason a row does not read.
db::Result<AutomationRule> read_rule_row(const db::Statement& stmt);

// Which rules a listing holds, in which order.
enum class RuleListing {
  EnabledFirst,     // every rule, enabled first, then by created_at text ascending
  EnabledInsights,  // the enabled insight rules, in the order the store returns them
};

// Where a listing failed: preparing it, or stepping to the next row.
struct RuleRowsError {
  enum class Stage { Prepare, Query } stage;
  db::DbError error;
};

// The listing's rules; rows that do not read are left out.
std::expected<std::vector<AutomationRule>, RuleRowsError> list_rule_rows(db::Connection& conn, RuleListing listing);

// Switches the rule on or off; answers the rows changed (0: no such rule).
db::Result<int64_t> set_rule_enabled(db::Connection& conn, std::string_view id, bool enabled);

// Inserts the whole rule, or updates every member but created_at and the
// workspace link when its id exists.
db::Result<void> upsert_rule_row(db::Connection& conn, const AutomationRule& rule);

// Replaces the rule's two action columns, only while they still hold
// what the caller read (a save in between wins); answers the rows changed.
db::Result<int64_t> replace_rule_actions(db::Connection& conn, std::string_view id, std::string_view read_config,
                                         std::string_view read_actions, std::string_view action_config,
                                         std::string_view actions_json);

// The rule with this id; the store's error ("Query returned no rows" for
// none, a column type error for an unreadable id, name, prompt, filter or
// flag).
db::Result<AutomationRule> load_rule_row(db::Connection& conn, std::string_view id);

// A local copy of a rule published to a cloud workspace ("a mirror") names
// that workspace rule in workspace_rule_id; the user's own rules leave it
// NULL. At most one rule mirrors a workspace rule.
struct MirrorRow {
  std::string id;
  bool enabled = false;
};
// The mirror of a workspace rule, or nullopt when none exists.
db::Result<std::optional<MirrorRow>> find_mirror_row(db::Connection& conn, std::string_view workspace_rule_id);

// Inserts the mirror, or on a conflict of its id updates every member but
// actions_json and created_at, and links it to workspace_rule_id.
db::Result<void> upsert_mirror_row(db::Connection& conn, const AutomationRule& rule, std::string_view workspace_rule_id);

// One mirror's link: {local id, workspace rule id}.
struct RuleLink {
  std::string local_id;
  std::string workspace_rule_id;
};
// Every mirror's link in the store's order; a row that does not read as two
// texts is left out, and a failure while stepping ends the list there.
std::expected<std::vector<RuleLink>, RuleRowsError> list_rule_links(db::Connection& conn);

// How many rules the table holds.
db::Result<int64_t> count_rule_rows(db::Connection& conn);

// Adds a rule with only its id, name, prompt, filter, enabled flag and
// created_at (the other members take the table's defaults) unless its id
// exists.
db::Result<void> insert_rule_row_if_absent(db::Connection& conn, const AutomationRule& rule, std::string_view created_at);

}  // namespace quil::automation
