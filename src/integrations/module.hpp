// The outside integrations (Notion) as the application assembles them
// (module/module.hpp).
#pragma once

#include "module/module.hpp"

namespace quil::integrations {

module::Module descriptor();

}  // namespace quil::integrations
