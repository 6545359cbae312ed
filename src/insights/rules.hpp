// Insight and automation rules: the one record both kinds travel as, their
// table (automation_rules), the four built-in rules a new installation gets,
// and the structured-field schema an insight rule may carry.
//
// Rules are never deleted; a rule is switched off instead. Every function
// runs on a connection the caller holds; none keeps state.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "util/json.hpp"

namespace quil::insights {

// One rule. action_type "insight" marks an insight rule; any other value
// names an action the automation side carries out. conditions_json,
// actions_json and action_config are stored and returned as given.
struct AutomationRule {
  std::string id;
  std::string name;
  std::string prompt;
  std::string meeting_type_filter;  // blank: every meeting
  bool enabled = false;
  std::string action_type = "insight";
  std::string action_config = "{}";
  std::string conditions_json;
  std::string actions_json;

  bool operator==(const AutomationRule&) const = default;
};

// One structured field an insight rule asks the model to fill.
struct InsightFieldDef {
  std::string key;
  std::string label;
  std::string type = "text";

  bool operator==(const InsightFieldDef&) const = default;
};

// {"id","name","prompt","meeting_type_filter","enabled","action_type",
// "action_config","conditions_json","actions_json"} in this order.
OrderedJson to_json(const AutomationRule& rule);
// {"key","label","type"}.
OrderedJson to_json(const InsightFieldDef& field);

// Reads a rule from a page's JSON text. Required: id, name, prompt,
// meeting_type_filter (strings) and enabled (a boolean); the other members
// take their defaults when missing. A null or a value of another type, or a
// member given twice, fails with the reader's text ("missing field `name`").
std::expected<AutomationRule, std::string> read_rule(std::string_view text);

// The list of InsightFieldDef in the order of the "fields" array of an
// action configuration; empty when there is none and, as a whole, when any
// part of the text does not read (never fails).
std::vector<InsightFieldDef> parse_insight_fields(std::string_view action_config);

// Every rule, enabled first, then by created_at text ascending. Rows whose
// id, name, prompt, filter or enabled flag does not read are left out.
// Error: "prepare failed: <db error>".
std::expected<std::vector<AutomationRule>, std::string> list_rules(db::Connection& conn);

// The enabled insight rules in the order the database returns them.
// Errors: "insight: prepare rules failed: <db error>", "insight: query rules
// failed: <db error>".
std::expected<std::vector<AutomationRule>, std::string> enabled_insight_rules(db::Connection& conn);

// Switches a rule on or off. Errors: "toggle failed: <db error>",
// "ルールが見つかりません: <id>". Repeating a toggle succeeds.
std::expected<void, std::string> toggle_rule(db::Connection& conn, const std::string& id, bool enabled);

// Inserts or updates the whole rule (created_at and the workspace link are
// kept on update); a blank id gets a fresh UUID. Answers the id used.
// Error: "upsert failed: <db error>".
std::expected<std::string, std::string> upsert_rule(db::Connection& conn, AutomationRule rule);

// Into an empty table only: the four built-in insight rules seed-0..seed-3.
// Error: "seed automation_rules failed: <db error>" (earlier seeds stay).
std::expected<void, std::string> seed_default_rules(db::Connection& conn);

}  // namespace quil::insights
