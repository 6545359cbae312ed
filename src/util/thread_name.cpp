#include "util/thread_name.hpp"

#include <pthread.h>

namespace quil::util {

void name_this_thread(ThreadName name) { pthread_setname_np(pthread_self(), name.c_str()); }

std::string this_thread_name() {
  char name[kMaxThreadNameBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

}  // namespace quil::util
