// The failure record of a meeting, as the pipeline writes and reads it; the
// store itself belongs to the meeting records (meetings/meeting_failures.hpp).
#pragma once

#include "meetings/meeting_failures.hpp"

namespace quil::pipeline {

using meetings::clear_failure;
using meetings::get_failure;
using meetings::kStageNotes;
using meetings::kStageProcessing;
using meetings::MeetingFailure;
using meetings::record_failure;

}  // namespace quil::pipeline
