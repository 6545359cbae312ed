// The automation module as the application assembles it (module/module.hpp).
#pragma once

#include "module/module.hpp"

namespace quil::automation {

module::Module descriptor();

}  // namespace quil::automation
