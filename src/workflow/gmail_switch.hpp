// Whether this build has the Gmail draft command: CMake's QUIL_GMAIL_DRAFT
// option (off by default) reaches only gmail_switch.cpp.
#pragma once

namespace quil::workflow {

bool gmail_draft_built();

}  // namespace quil::workflow
