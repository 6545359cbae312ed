// The rt translate module as the application assembles it (module/module.hpp).
#pragma once

#include "module/module.hpp"

namespace quil::rt_translate {

module::Module descriptor();

}  // namespace quil::rt_translate
