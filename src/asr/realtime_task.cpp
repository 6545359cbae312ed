#include "asr/realtime_task.hpp"

#include <thread>

namespace quil::asr {

TaskSpawner dedicated_thread_spawner(util::ThreadName name) {
  return [name](std::function<void()> task) {
    // Left unjoined: a session's task ends only when its caller drops the
    // session, and a caller may be managed state that goes only after the
    // shutdown's joins, so joining here would hold the quit.
    std::thread([name, task = std::move(task)] {
      util::name_this_thread(name);
      task();
    }).detach();
  };
}

}  // namespace quil::asr
