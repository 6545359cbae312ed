// How Google Drive plugs into the running application: the sign-ins'
// managed state (with the desktop's link opener) and the export of every
// finished meeting, which runs on a task of its own with its own store
// connection, never holds up the pipeline, stays silent while Drive is not
// connected and only logs its outcome.
//
// A meeting is exported when it becomes ready with notes generated here
// since it was last ready: a re-run whose notes step failed makes it ready
// again with notes already in Drive, and a meeting another device made
// ready was exported from there. A meeting in the trash is not exported.
#pragma once

#include <functional>

#include "db/sqlite.hpp"
#include "meetings/record_events.hpp"
#include "module/module.hpp"

namespace quil::integrations {

// The start-up step: the sign-ins' state, then install_gdrive_exports.
module::StepResult start_gdrive(module::StartupContext& c);

// Subscribes the export to the meeting records (the integrations module's
// listen calls it).
void listen_for_gdrive_exports(meetings::RecordEvents& events);

// Hands the export the running application: its secret store (read at each
// export), a store opener for the export's own connection and the spawner
// of its tasks. The listener uses the last application installed, while it
// lives (the export's state is kept as the application's managed state).
void install_gdrive_exports(CommandHost& host, std::function<db::Result<db::Connection>()> open,
                            std::function<void(std::function<void()>)> spawn);

}  // namespace quil::integrations
