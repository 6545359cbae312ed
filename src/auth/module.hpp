// The auth module as the application assembles it (module/module.hpp).
#pragma once

#include "module/module.hpp"

namespace quil::auth {

module::Module descriptor();

}  // namespace quil::auth
