#include "util/freed_memory.hpp"

#include <malloc.h>

#include <atomic>

namespace quil::util {
namespace {

thread_local bool return_asked = false;
std::atomic<bool> returning{false};
std::atomic<bool> return_again{false};

}  // namespace

void ask_to_return_freed_memory() { return_asked = true; }

bool return_freed_memory_if_asked() {
  if (!return_asked) return false;
  return_asked = false;
  if (returning.exchange(true)) {
    return_again = true;
    return false;
  }
  do {
    return_again = false;
    ::malloc_trim(0);
  } while (return_again.load());
  returning = false;
  return true;
}

}  // namespace quil::util
