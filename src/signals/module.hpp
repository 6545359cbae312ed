// The market signal sources as the application assembles them
// (module/module.hpp): their page command; no tables, no start-up steps.
#pragma once

#include "module/module.hpp"

namespace quil::signals {

module::Module descriptor();

}  // namespace quil::signals
