#include "asr/realtime_task.hpp"

#include <pthread.h>

#include <thread>

namespace quil::asr {

TaskSpawner dedicated_thread_spawner(std::string thread_name) {
  return [name = std::move(thread_name)](std::function<void()> task) {
    std::thread([name, task = std::move(task)] {
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      task();
    }).detach();
  };
}

}  // namespace quil::asr
