// The shell module as the application assembles it (module/module.hpp).
#pragma once

#include "module/module.hpp"

namespace quil::shell {

module::Module descriptor();

}  // namespace quil::shell
