// The updates module as the application assembles it (module/module.hpp).
#pragma once

#include "module/module.hpp"

namespace quil::updates {

module::Module descriptor();

}  // namespace quil::updates
