// The detection commands of the settings page:
//   meeting_detect_known_targets        -> the names the excluded list may hold
//   meeting_detect_excluded_get         -> the stored list ("DB lock error: {}")
//   meeting_detect_excluded_set {values} -> null ("DB lock error: {}")
//   start_app_monitor                   -> null; starts the monitor once
//   is_meeting_app_running              -> whether the scan finds a meeting
//                                          application or a browser (the
//                                          excluded list and titles unread)
#pragma once

namespace quil {
class CommandTable;
}

namespace quil::detection {

void register_commands(CommandTable& table);

}  // namespace quil::detection
