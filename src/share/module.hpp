// The share module: public links to a meeting's notes and the hand-off by
// mail and clipboard. It owns no table and keeps no state.
#pragma once

#include "module/module.hpp"

namespace quil::share {

module::Module descriptor();

}  // namespace quil::share
