// Workflow cards and recurring patterns as the application assembles them
// (module/module.hpp): the card commands, the follow-up e-mail commands and
// the pattern table.
#pragma once

#include "module/module.hpp"

namespace quil::workflow {

module::Module descriptor();

}  // namespace quil::workflow
