// The Google account's page commands: google_calendar_status,
// google_calendar_disable_gmail, google_calendar_enable_gmail,
// google_calendar_connect, google_calendar_disconnect,
// list_google_calendars and google_calendar_events. Gmail drafts are off in
// this version: google_calendar_enable_gmail refuses (NotPermitted).
#pragma once

#include "command/command.hpp"

namespace quil::google {

void register_commands(CommandTable& table);

}  // namespace quil::google
