// The application's feature modules, in the order their start-up tables are
// created (each declares itself in <folder>/module.hpp).
#pragma once

#include <vector>

#include "module/module.hpp"

namespace quil::app {

// Every module, once each.
const std::vector<module::Module>& all_modules();

}  // namespace quil::app
