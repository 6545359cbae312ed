// The audio module as the application assembles it (module/module.hpp).
#pragma once

#include "module/module.hpp"

namespace quil::audio {

module::Module descriptor();

}  // namespace quil::audio
