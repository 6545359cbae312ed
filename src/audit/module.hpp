// The audit module as the application assembles it (module/module.hpp).
#pragma once

#include "module/module.hpp"

namespace quil::audit {

module::Module descriptor();

}  // namespace quil::audit
