// The detection module as the application assembles it (module/module.hpp).
#pragma once

#include "module/module.hpp"

namespace quil::detection {

module::Module descriptor();

}  // namespace quil::detection
