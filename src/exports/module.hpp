// The exports module as the application assembles it (module/module.hpp).
#pragma once

#include "module/module.hpp"

namespace quil::exports {

module::Module descriptor();

}  // namespace quil::exports
