// The reward module as the application assembles it (module/module.hpp).
#pragma once

#include "module/module.hpp"

namespace quil::reward {

module::Module descriptor();

}  // namespace quil::reward
