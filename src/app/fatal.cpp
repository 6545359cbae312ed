#include "app/fatal.hpp"

#include <exception>

namespace quil::app {

void fatal(const std::string& message) noexcept {
  // Terminating inside the handler makes the failure the current exception,
  // so the hook reads its type and text without anything unwinding.
  try {
    throw FatalError(message);
  } catch (...) {
    std::terminate();
  }
}

}  // namespace quil::app
