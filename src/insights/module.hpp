// The insights module as the application assembles it (module/module.hpp).
#pragma once

#include "module/module.hpp"

namespace quil::insights {

module::Module descriptor();

}  // namespace quil::insights
