// The insight page commands: the rule list, switching a rule on and off,
// creating or editing a rule, the stored results grouped by rule, and the
// decision log with its counters; these answer at once under the DbState
// lock. Conflict detection runs by itself and asks the model unlocked.
#pragma once

#include "automation/actions.hpp"

#include <string>

#include "db/db.hpp"
#include "insights/rules.hpp"
#include "util/json.hpp"

namespace quil {
class CommandTable;
}

namespace quil::insights {

void register_commands(CommandTable& table);

namespace cmd {

// get_automation_rules: array of rules. "Lock error: ...", "prepare failed: ...".
CommandResult get_automation_rules(db::DbState& state);
// toggle_automation_rule {id, enabled}: null.
CommandResult toggle_automation_rule(db::DbState& state, const std::string& id, bool enabled);
// upsert_automation_rule {rule}: the rule's id (a fresh one for a blank
// id). A condition tree that does not read, or nests too deep, is refused
// ("invalid condition tree: <why>", kind invalid_input) and nothing is
// saved. A webhook action's "secret" goes to the secret store through
// secrets (automation::webhook_secret_key) and is saved nowhere else.
CommandResult upsert_automation_rule(db::DbState& state, const AutomationRule& rule,
                                     const automation::RuleSecretsSink& secrets = {});
// get_insight_results: array of groups.
CommandResult get_insight_results(db::DbState& state);
// decision_log_list_all: {"decisions","action_statuses"}; "DB lock error: ...".
CommandResult decision_log_list_all(db::DbState& state);
// decision_log_stats: the counters; "DB lock error: ...".
CommandResult decision_log_stats(db::DbState& state);

}  // namespace cmd
}  // namespace quil::insights
