// The type mode module as the application assembles it (module/module.hpp).
#pragma once

#include "module/module.hpp"

namespace quil::type_mode {

module::Module descriptor();

}  // namespace quil::type_mode
