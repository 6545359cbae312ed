// How Google Drive plugs into the running application: the sign-ins'
// managed state (with the desktop's link opener) and the export of every
// finished meeting, which runs on a task of its own with its own store
// connection, never holds up the pipeline, stays silent while Drive is not
// connected and only logs its outcome.
#pragma once

#include "meetings/record_events.hpp"
#include "module/module.hpp"

namespace quil::integrations {

module::StepResult start_gdrive(module::StartupContext& c);
void listen_for_gdrive_exports(meetings::RecordEvents& events);

}  // namespace quil::integrations
