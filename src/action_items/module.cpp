#include "action_items/module.hpp"

#include "action_items/carry_over.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <expected>
#include <functional>
#include <optional>

#include "action_items/commands.hpp"
#include "action_items/overdue.hpp"
#include "action_items/priorities.hpp"
#include "action_items/schema.hpp"
#include "action_items/tracker.hpp"
#include "util/log.hpp"
#include "util/private_files.hpp"
#include "util/signal_stack.hpp"
#include "util/thread_name.hpp"

namespace quil::action_items {
namespace {

using module::StepResult;

// The overdue reminder: shown on the pages (quil://notification) and as a
// system notification from a task of its own.
StepResult start_overdue_reminders(module::StartupContext& c) {
  action_items::OverdueServices services{
      .open = c.own_connection(),
      .notify = [&app = c, platform = c.platform()](std::string_view title,
                                                              std::string_view body) -> std::expected<void, std::string> {
        app.events().emit("quil://notification", {{"title", title}, {"body", body}});
        app.spawn([platform, title = std::string(title), body = std::string(body)] {
          if (platform->notification != nullptr) (void)platform->notification->send(title, body);
        });
        return {};
      }};
  const module::DelayedStart after = c.cycles_after();
  after(action_items::kFirstOverdueCheck, [after, services] {
    module::repeat_every(after, action_items::kOverdueCheckPeriod, [services] {
      if (auto done = action_items::check_and_notify(services, std::chrono::system_clock::now()); !done) {
        util::logger("quil::overdue_notify")->warn("[overdue_notify] cycle failed: {}", done.error());
      }
    });
  });
  return {};
}

}  // namespace

module::Module descriptor() {
  return {.name = "action_items",
          .tables = {"action_items_tracker", "action_item_user_marks", "task_priority"},
          .create_tables = create_tables,
          .commands = {register_commands},
          .steps = {{"overdue reminders", {"capture manager", "field-encryption key"}, start_overdue_reminders}},
          .settings = {"notify_action_item_due", "overdue_last_notified_at"},
          .listen = listen};
}

}  // namespace quil::action_items
