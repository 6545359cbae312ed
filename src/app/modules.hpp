// The application's feature modules, in the order their tables are created
// (each declares itself in <folder>/module.hpp): a module whose triggers or
// views name another module's tables comes after it.
#pragma once

#include <vector>

#include "module/module.hpp"

namespace quil::app {

// Every module, once each.
const std::vector<module::Module>& all_modules();

}  // namespace quil::app
