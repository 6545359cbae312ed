// The mcp module as the application assembles it (module/module.hpp).
#pragma once

#include "module/module.hpp"

namespace quil::mcp {

module::Module descriptor();

}  // namespace quil::mcp
