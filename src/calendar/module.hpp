// The calendar module as the application assembles it (module/module.hpp).
#pragma once

#include "module/module.hpp"

namespace quil::calendar {

module::Module descriptor();

}  // namespace quil::calendar
