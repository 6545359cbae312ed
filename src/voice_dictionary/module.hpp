// The voice dictionary module as the application assembles it (module/module.hpp).
#pragma once

#include "module/module.hpp"

namespace quil::voice_dictionary {

module::Module descriptor();

}  // namespace quil::voice_dictionary
