// The imports module as the application assembles it (module/module.hpp).
#pragma once

#include "module/module.hpp"

namespace quil::imports {

module::Module descriptor();

}  // namespace quil::imports
