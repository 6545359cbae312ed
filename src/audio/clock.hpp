// The capture threads' time: a monotonic clock and a sleep, injectable so
// tests and benchmarks run the threads' timing without waiting for it.
#pragma once

#include <chrono>

namespace quil::audio {

class CaptureClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~CaptureClock() = default;
  virtual time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// The steady clock and a real sleep. Thread-safe.
CaptureClock& real_clock();

// Names the calling thread ("quil-mic-capture"); the system keeps the
// first 15 bytes.
void name_this_thread(const char* name);

}  // namespace quil::audio
