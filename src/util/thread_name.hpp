// Thread names: every thread the application starts names itself, first
// thing, with what it does, so a stack dump, `top -H` or a crash report
// tells the threads apart.
//
//   util::name_this_thread("quil-playback");
//
// Linux silently refuses a name longer than 15 bytes, and cutting longer
// names made different threads share one; so a name is checked when the
// program is compiled: a ThreadName of more than 15 bytes (or none) does not
// compile.
#pragma once

#include <cstddef>

namespace quil::util {

inline constexpr size_t kMaxThreadNameBytes = 15;

class ThreadName {
 public:
  // NOLINTNEXTLINE(google-explicit-constructor): written as a plain literal at every call
  consteval ThreadName(const char* name) : name_(name) {
    size_t length = 0;
    while (name[length] != '\0') ++length;
    if (length == 0 || length > kMaxThreadNameBytes) {
      throw "a thread name has 1 to 15 bytes";  // not a constant expression: the call does not compile
    }
  }
  const char* c_str() const { return name_; }

 private:
  const char* name_;
};

// Names the calling thread. Safe from any thread (acts on the calling one).
void name_this_thread(ThreadName name);

}  // namespace quil::util
