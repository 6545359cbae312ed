// The analysis packs as the application assembles them (module/module.hpp):
// the result cache's and the watched competitor pages' tables, the eighteen
// pack commands and the cover-image look-up of a title.
#pragma once

#include "module/module.hpp"

namespace quil::packs {

module::Module descriptor();

}  // namespace quil::packs
