// The weekly digest module as the application assembles it (module/module.hpp).
#pragma once

#include "module/module.hpp"

namespace quil::weekly_digest {

module::Module descriptor();

}  // namespace quil::weekly_digest
