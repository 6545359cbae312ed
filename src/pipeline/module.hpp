// The pipeline module as the application assembles it (module/module.hpp).
#pragma once

#include "module/module.hpp"

namespace quil::pipeline {

module::Module descriptor();

}  // namespace quil::pipeline
