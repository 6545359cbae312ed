// The analysis packs as the application assembles them (module/module.hpp):
// the result cache's table and the eighteen pack commands.
#pragma once

#include "module/module.hpp"

namespace quil::packs {

module::Module descriptor();

}  // namespace quil::packs
