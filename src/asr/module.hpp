// The asr module as the application assembles it (module/module.hpp).
#pragma once

#include "module/module.hpp"

namespace quil::asr {

module::Module descriptor();

}  // namespace quil::asr
