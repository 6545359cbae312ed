// The tags module as the application assembles it (module/module.hpp).
#pragma once

#include "module/module.hpp"

namespace quil::tags {

module::Module descriptor();

}  // namespace quil::tags
