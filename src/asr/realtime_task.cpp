#include "asr/realtime_task.hpp"

#include <thread>

namespace quil::asr {

TaskSpawner dedicated_thread_spawner(util::ThreadName name) {
  return [name](std::function<void()> task) {
    std::thread([name, task = std::move(task)] {
      util::name_this_thread(name);
      task();
    }).detach();
  };
}

}  // namespace quil::asr
