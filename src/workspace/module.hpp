// The local workspace administration as the application assembles it
// (module/module.hpp).
#pragma once

#include "module/module.hpp"

namespace quil::workspace {

module::Module descriptor();

}  // namespace quil::workspace
