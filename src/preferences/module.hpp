// The preferences module as the application assembles it (module/module.hpp).
#pragma once

#include "module/module.hpp"

namespace quil::preferences {

module::Module descriptor();

}  // namespace quil::preferences
