// The diagnostics module as the application assembles it (module/module.hpp).
#pragma once

#include "module/module.hpp"

namespace quil::diagnostics {

module::Module descriptor();

}  // namespace quil::diagnostics
