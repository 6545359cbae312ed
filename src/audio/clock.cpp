#include "audio/clock.hpp"

#include <pthread.h>

#include <string>
#include <thread>

namespace quil::audio {
namespace {

class RealClock : public CaptureClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

CaptureClock& real_clock() {
  static RealClock clock;
  return clock;
}

void name_this_thread(const char* name) {
  const std::string short_name = std::string(name).substr(0, 15);
  pthread_setname_np(pthread_self(), short_name.c_str());
}

}  // namespace quil::audio
