#include "workflow/module.hpp"

#include "workflow/commands.hpp"
#include "workflow/recurring.hpp"

namespace quil::workflow {
namespace {

db::Result<void> create_workflow_tables(db::Connection& conn) {
  if (auto made = create_recurring_table(conn); !made) return module::tables_failed("recurring workflow patterns", made.error().message());
  return {};
}

module::StepResult start_workflow_cards(module::StartupContext& c) {
  c.manage_new<WorkflowRuntime>(WorkflowRuntime{.open = c.own_connection()});
  return {};
}

}  // namespace

module::Module descriptor() {
  return {.name = "workflow",
          .tables = {"recurring_workflow_patterns"},
          .create_tables = create_workflow_tables,
          .commands = {register_commands},
          .steps = {{"workflow cards", {"field-encryption key"}, start_workflow_cards}}};
}

}  // namespace quil::workflow
