// The threads of this test process, as /proc lists them.
//
// A joined thread can stay listed for a while after its join returned: the
// kernel wakes the joiner early in the thread's exit and drops the thread
// from the list only once the thread has run to the end of it, which on a
// busy machine can be long after. A check that a shutdown left no thread
// behind therefore waits for the list to settle instead of reading it once;
// a thread that really goes on running never leaves it.
#pragma once

#include <chrono>
#include <cstddef>
#include <set>
#include <string>

namespace quil::testing {

// How many threads the process has now.
size_t own_thread_count();
// The names of the process's threads now.
std::multiset<std::string> own_thread_names();

// Whether the thread count falls to at most `count` within limit.
bool own_threads_settle_to(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30));
// Whether no thread named `name` is left within limit.
bool no_own_thread_named(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace quil::testing
