// Alternate signal stacks. A thread that overflows its stack can only run
// the fatal-signal hook (which writes crash.log) on a stack of its own, and
// the operating system gives each thread one only when asked. So every
// thread the application starts asks first thing: the main thread, the task
// runtime's workers and each named worker thread.
#pragma once

namespace quil::util {

// Gives the calling thread an alternate signal stack of 64 KiB with a guard
// page below it, released when the thread ends. Does nothing when the
// thread already has one. Never fails loudly: without memory the thread
// simply goes without. Thread-safe (acts on the calling thread only).
void install_signal_stack();

}  // namespace quil::util
