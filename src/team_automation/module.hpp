// Automation rules shared through cloud workspaces, as the application
// assembles them (module/module.hpp).
#pragma once

#include "module/module.hpp"

namespace quil::team_automation {

module::Module descriptor();

}  // namespace quil::team_automation
