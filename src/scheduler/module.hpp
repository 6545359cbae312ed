// The scheduler module as the application assembles it (module/module.hpp).
#pragma once

#include "module/module.hpp"

namespace quil::scheduler {

module::Module descriptor();

}  // namespace quil::scheduler
