#include "workflow/gmail_switch.hpp"

#ifndef QUIL_GMAIL_DRAFT
#define QUIL_GMAIL_DRAFT 0
#endif

namespace quil::workflow {

bool gmail_draft_built() { return QUIL_GMAIL_DRAFT == 1; }

}  // namespace quil::workflow
