// The instructions module as the application assembles it (module/module.hpp).
#pragma once

#include "module/module.hpp"

namespace quil::instructions {

module::Module descriptor();

}  // namespace quil::instructions
