#include "team_automation/commands.hpp"

#include "team_automation/rules.hpp"

namespace quil::team_automation {
namespace {

// A copy of the secret store (the backend's address and key); a broken
// lock answers its text.
std::expected<security::KeyManager, CommandError> secret_store_of(CallContext& c) {
  auto keys = c.state<security::KeyManagerState>("keychain").lock();
  if (!keys) return std::unexpected(CommandError{keys.error().message()});
  return **keys;
}

}  // namespace

void register_commands(CommandTable& table) {
  table.when_done("team_share_automation_rule", kStore, [](CallContext& c) -> CommandResult {
    auto [rule_id, workspace_id, scope] =
        c.args<std::string, std::string, std::string>("ruleId", "workspaceId", "scope");
    auto keys = secret_store_of(c);
    if (!keys) return std::unexpected(keys.error());
    if (auto done = share_automation_rule(c.state<db::DbState>(), c.state<auth::AuthState>("authState"), *keys,
                                          rule_id, workspace_id, scope);
        !done) {
      return std::unexpected(done.error());
    }
    return OrderedJson(nullptr);
  });
  table.when_done("team_pull_workspace_automations", kStore, [](CallContext& c) -> CommandResult {
    auto workspace_id = c.arg<std::string>("workspaceId");
    auto keys = secret_store_of(c);
    if (!keys) return std::unexpected(keys.error());
    auto rows =
        pull_workspace_automations(c.state<db::DbState>(), c.state<auth::AuthState>("authState"), *keys, workspace_id);
    if (!rows) return std::unexpected(rows.error());
    OrderedJson out = OrderedJson::array();
    for (const WorkspaceAutomation& row : *rows) out.push_back(to_json(row));
    return out;
  });
  table.at_once("team_list_local_rule_links", kStore, [](CallContext& c) -> CommandResult {
    auto links = team_list_local_rule_links(c.state<db::DbState>());
    if (!links) return std::unexpected(links.error());
    OrderedJson out = OrderedJson::array();
    for (const automation::RuleLink& link : *links) out.push_back(to_json(link));
    return out;
  });
}

}  // namespace quil::team_automation
