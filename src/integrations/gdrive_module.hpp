// How Google Drive plugs into the running application: the sign-ins'
// managed state (with the desktop's link opener) and the Google Doc of
// every finished meeting, the follow-up target "drive_document" (after the
// Slack message, meetings/follow_ups.hpp): on a connection of its own, silent while Drive
// is not connected, its outcome only logged (and a failure kept with the
// meeting).
#pragma once

#include <functional>
#include <string_view>

#include "db/sqlite.hpp"
#include "module/module.hpp"

namespace quil::integrations {

// The start-up step: the sign-ins' state, then install_gdrive_exports.
module::StepResult start_gdrive(module::StartupContext& c);

inline constexpr std::string_view kDriveDocumentTarget = "drive_document";

// The export's target, for the integrations module's descriptor.
module::FollowUpTarget gdrive_export_target();

// Hands the export of host's application what it needs: its secret store
// (read at each export) and a store opener for the export's own
// connection, kept as host's managed state. Without it the target does
// nothing.
void install_gdrive_exports(CommandHost& host, std::function<db::Result<db::Connection>()> open);

}  // namespace quil::integrations
