// The hotkeys module as the application assembles it (module/module.hpp).
#pragma once

#include "module/module.hpp"

namespace quil::hotkeys {

module::Module descriptor();

}  // namespace quil::hotkeys
