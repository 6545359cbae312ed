// The templates module as the application assembles it (module/module.hpp).
#pragma once

#include "module/module.hpp"

namespace quil::templates {

module::Module descriptor();

}  // namespace quil::templates
