// The company e-mail domains of cloud workspaces as the application
// assembles them (module/module.hpp).
#pragma once

#include "module/module.hpp"

namespace quil::team_domains {

module::Module descriptor();

}  // namespace quil::team_domains
