// The library module as the application assembles it (module/module.hpp).
#pragma once

#include "module/module.hpp"

namespace quil::library {

module::Module descriptor();

}  // namespace quil::library
