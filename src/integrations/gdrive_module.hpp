// How Google Drive plugs into the running application: the sign-ins'
// managed state (with the desktop's link opener) and the Google Doc of
// every finished meeting, the third of its follow-up steps
// (meetings/follow_ups.hpp): on a connection of its own, silent while Drive
// is not connected, its outcome only logged (and a failure kept with the
// meeting).
#pragma once

#include <functional>

#include "db/sqlite.hpp"
#include "module/module.hpp"

namespace quil::integrations {

// The start-up step: the sign-ins' state, then install_gdrive_exports.
module::StepResult start_gdrive(module::StartupContext& c);

// Registers the export as the meeting's follow-up step (the integrations
// module's listen calls it).
void register_gdrive_export();

// Hands the export the running application: its secret store (read at each
// export) and a store opener for the export's own connection. The step
// uses the last application installed, while it lives (the export's state
// is kept as the application's managed state).
void install_gdrive_exports(CommandHost& host, std::function<db::Result<db::Connection>()> open);

}  // namespace quil::integrations
