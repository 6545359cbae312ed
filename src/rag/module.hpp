// The rag module as the application assembles it (module/module.hpp).
#pragma once

#include "module/module.hpp"

namespace quil::rag {

module::Module descriptor();

}  // namespace quil::rag
