// The action items module as the application assembles it (module/module.hpp).
#pragma once

#include "module/module.hpp"

namespace quil::action_items {

module::Module descriptor();

}  // namespace quil::action_items
