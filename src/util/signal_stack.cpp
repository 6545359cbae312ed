#include "util/signal_stack.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

namespace quil::util {
namespace {

constexpr size_t kStackBytes = 64 * 1024;

// The calling thread's stack, made on first use and taken down (disabled,
// then unmapped) by the thread's own exit.
class ThreadSignalStack {
 public:
  void install() {
    if (memory_ != nullptr) return;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;  // someone else's
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const auto minimum = static_cast<size_t>(std::max(0L, ::sysconf(_SC_MINSIGSTKSZ)));
    size_ = std::max(kStackBytes, 4 * minimum);
    size_ = (size_ + page - 1) / page * page;
    void* memory =
        ::mmap(nullptr, size_ + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return;
    ::mprotect(memory, page, PROT_NONE);  // a handler that overruns faults instead of writing past
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(memory) + page;
    stack.ss_size = size_;
    if (::sigaltstack(&stack, nullptr) != 0) {
      ::munmap(memory, size_ + page);
      return;
    }
    memory_ = memory;
    guard_ = page;
  }

  ~ThreadSignalStack() {
    if (memory_ == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    if (::sigaltstack(&off, nullptr) == 0) ::munmap(memory_, size_ + guard_);
  }

 private:
  void* memory_ = nullptr;
  size_t size_ = 0;
  size_t guard_ = 0;
};

thread_local ThreadSignalStack t_stack;

}  // namespace

void install_signal_stack() { t_stack.install(); }

}  // namespace quil::util
