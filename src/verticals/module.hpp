// The verticals as the application assembles them (module/module.hpp): the
// per-title signal cache's table, the gathering lane and the page command.
#pragma once

#include "module/module.hpp"

namespace quil::verticals {

module::Module descriptor();

}  // namespace quil::verticals
