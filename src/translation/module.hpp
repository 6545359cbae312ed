// The translation module as the application assembles it (module/module.hpp).
#pragma once

#include "module/module.hpp"

namespace quil::translation {

module::Module descriptor();

}  // namespace quil::translation
