// The knowledge module as the application assembles it (module/module.hpp).
#pragma once

#include "module/module.hpp"

namespace quil::knowledge {

module::Module descriptor();

}  // namespace quil::knowledge
