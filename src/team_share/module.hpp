// The team share module as the application assembles it (module/module.hpp).
#pragma once

#include "module/module.hpp"

namespace quil::team_share {

module::Module descriptor();

}  // namespace quil::team_share
