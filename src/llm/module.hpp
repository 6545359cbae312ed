// The llm module as the application assembles it (module/module.hpp).
#pragma once

#include "module/module.hpp"

namespace quil::llm {

module::Module descriptor();

}  // namespace quil::llm
