// Marks a Guarded value broken, as a holder that failed while holding it would.
#pragma once

#include <stdexcept>

#include "util/guarded.hpp"

namespace quil::testing {

template <class T>
void break_lock(util::Guarded<T>& guarded) {
  try {
    auto held = guarded.lock();
    throw std::runtime_error("failure while holding the lock");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace quil::testing
