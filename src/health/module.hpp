// The health module as the application assembles it (module/module.hpp).
#pragma once

#include "module/module.hpp"

namespace quil::health {

module::Module descriptor();

}  // namespace quil::health
