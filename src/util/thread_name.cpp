#include "util/thread_name.hpp"

#include <pthread.h>

namespace quil::util {

void name_this_thread(ThreadName name) { pthread_setname_np(pthread_self(), name.c_str()); }

}  // namespace quil::util
