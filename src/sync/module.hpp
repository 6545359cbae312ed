// The sync module as the application assembles it (module/module.hpp).
#pragma once

#include "module/module.hpp"

namespace quil::sync {

module::Module descriptor();

}  // namespace quil::sync
