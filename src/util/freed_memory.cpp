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
  // Marked before trying to return, so the thread returning now (if any)
  // sees it: either in its loop, or after it let go of `returning`, when it
  // looks again. Without the second look a return asked for just as the
  // other one ended was lost, and its memory stayed resident.
  return_again = true;
  bool returned = false;
  while (return_again.load()) {
    if (returning.exchange(true)) return returned;
    while (return_again.exchange(false)) ::malloc_trim(0);
    returning = false;
    returned = true;
  }
  return returned;
}

}  // namespace quil::util
