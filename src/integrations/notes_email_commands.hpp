// The notes e-mail's settings commands.
//
//   notes_email_enabled_get      {}         -> bool
//   notes_email_enabled_set      {value}    -> null
//   notes_email_recipients_get   {}         -> [string]
//   notes_email_recipients_set   {values}   -> null (the whole list replaced;
//                                              "invalid email address: <a>"
//                                              stores nothing)
//   notes_email_configured_check {}         -> bool: true only when the
//                                              backend answers 2xx, false on
//                                              501; any other status is an
//                                              error that carries it
//
// The setting commands hold the shared store lock for one read or write
// ("Lock error: <lock>"); the check refreshes the session first ("not
// signed in" without one, "session refresh failed" when it cannot be
// renewed) and holds no lock during its request.
#pragma once

#include <string>
#include <vector>

#include "command/command.hpp"
#include "db/db.hpp"

namespace quil {
class CommandTable;
}

namespace quil::integrations {

void register_notes_email_commands(CommandTable& table);

namespace cmd {
CommandResult notes_email_enabled_get(db::DbState& state);
CommandResult notes_email_enabled_set(db::DbState& state, bool value);
CommandResult notes_email_recipients_get(db::DbState& state);
CommandResult notes_email_recipients_set(db::DbState& state, const std::vector<std::string>& values);
}  // namespace cmd

}  // namespace quil::integrations
