// The replacements module as the application assembles it (module/module.hpp).
#pragma once

#include "module/module.hpp"

namespace quil::replacements {

module::Module descriptor();

}  // namespace quil::replacements
