// The google module as the application assembles it (module/module.hpp).
#pragma once

#include "module/module.hpp"

namespace quil::google {

module::Module descriptor();

}  // namespace quil::google
