// The meetings module as the application assembles it (module/module.hpp).
#pragma once

#include "module/module.hpp"

namespace quil::meetings {

module::Module descriptor();

}  // namespace quil::meetings
