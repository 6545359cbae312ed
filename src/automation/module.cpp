#include "automation/module.hpp"

#include <memory>

#include "auth/session.hpp"
#include "automation/commands.hpp"
#include "automation/crm_tools.hpp"
#include "automation/notion_pages.hpp"
#include "automation/runner.hpp"
#include "automation/schema.hpp"
#include "automation/slack_post.hpp"
#include "security/key_manager.hpp"

namespace quil::automation {

namespace {

// The runs open their connections like every background cycle (with the
// field key) and reach the states through the application's registry.
module::StepResult install_automation_runner(module::StartupContext& c) {
  StateRegistry& states = c.states();
  c.manage(std::make_shared<AutomationRunner>(AutomationRunner{
      .open = c.own_connection(), .host = [&states, open = c.own_connection()] {
        return ActionHost{.db = states.find<db::DbState>(),
                          .auth = states.find<auth::AuthState>(),
                          .keys = states.find<security::KeyManagerState>(),
                          .tools = states.find<WorkTools>(),
                          .open = open};
      }}));
  // A webhook secret a rule still keeps in its configuration (written
  // before secrets moved to the secret store) moves there, off the start.
  if (auto* keys = states.find<security::KeyManagerState>()) {
    c.spawn_long([keys, open = c.own_connection()] {
      auto conn = open();
      if (!conn) return;
      move_stored_webhook_secrets(*conn, RuleSecretsSink{[keys](std::string_view key, std::string_view secret)
                                                             -> std::expected<void, std::string> {
        std::optional<security::KeyManager> held;
        if (auto locked = keys->lock()) held = **locked;
        if (!held) return std::unexpected(std::string("the secret store is not available for the webhook secret"));
        return held->set_key(key, secret);
      }});
    });
  }
  return {};
}

// Each work tool's rules are run by this module; the Notion and Slack ones
// take the default page and message of a finished meeting over.
std::vector<module::WorkTool> automation_work_tools() {
  std::vector<module::WorkTool> tools = {notion_post_tool(), slack_post_tool()};
  for (module::WorkTool& tool : crm_work_tools()) tools.push_back(tool);
  return tools;
}

}  // namespace

module::Module descriptor() {
  return {.name = "automation",
          .tables = {"automation_rules", "automation_run_log", "automation_rule_labels", "automation_rule_approvals"},
          .create_tables = create_tables,
          .commands = {register_commands},
          .steps = {{"automation runner", {"secret store", "field-encryption key"}, install_automation_runner}},
          .follow_ups = {automation_rules_target()},
          .work_tools = automation_work_tools()};
}

}  // namespace quil::automation
