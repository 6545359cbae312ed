// Meetings the user wants stopped by hand only, keyed by the caller's key
// for the meeting (a calendar event's id, a hash of the meeting's URL;
// compared exactly), and the auto-record silence timeout. Page commands:
//   auto_stop_optout_set     {meetingKey, alwaysManual} -> null
//   auto_stop_optout_is_set  {meetingKey}               -> boolean
//   auto_stop_optout_clear   {meetingKey}               -> null
//   auto_record_silence_timeout_get                     -> seconds (60 unset)
//   auto_record_silence_timeout_set {value}             -> null; -1, 30, 60,
//                                                          120 or 300
// No automatic stop reads the opt-out; the pages do.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "db/db.hpp"

namespace quil {
class CommandTable;
}

namespace quil::audio {

// On the caller's locked connection. always_manual false removes the key's
// mark. Errors: "optout insert failed: {}", "optout delete failed: {}".
std::expected<void, std::string> set_optout(db::Connection& conn, std::string_view meeting_key, bool always_manual);
// "optout check failed: {}".
std::expected<bool, std::string> is_opted_out(db::Connection& conn, std::string_view meeting_key);

void register_auto_stop_settings_commands(CommandTable& table);

}  // namespace quil::audio
