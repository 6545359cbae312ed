#include "calendar/module.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <expected>
#include <functional>
#include <optional>

#include "calendar/commands.hpp"
#include "calendar/optout.hpp"
#include "calendar/people.hpp"
#include "calendar/schema.hpp"
#include "calendar/system_calendar.hpp"
#include "util/log.hpp"

namespace quil::calendar {
namespace {

using module::StepResult;

// The desktop calendar stays as the user left it at the last run.
StepResult restore_desktop_calendar_switch(module::StartupContext& c) {
  if (auto* client = c.try_state<calendar::CalendarClientState>()) calendar::restore_calendar_switch(*c.db(), *client);
  return {};
}

}  // namespace

module::Module descriptor() {
  return {.name = "calendar",
          .tables = {"calendar_events_cache", "calendar_event_optout"},
          .create_tables = create_tables,
          .commands = {register_commands},
          .steps = {{"desktop calendar switch", {"DbState"}, restore_desktop_calendar_switch}},
          .settings = {"calendar_enabled", "calendar_default_behavior", "calendar_sensitive_regex", "calendar_selected_ids"}};
}

}  // namespace quil::calendar
