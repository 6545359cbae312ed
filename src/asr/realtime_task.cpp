#include "asr/realtime_task.hpp"

#include "util/log.hpp"
#include "util/owned_threads.hpp"

namespace quil::asr {

TaskSpawner dedicated_thread_spawner(util::ThreadName name) {
  return [name](std::function<void()> task) {
    // A helper thread, joined when the application ends: the sessions'
    // tasks watch the helper threads' stop token and close their
    // connections when it is asked.
    auto started = util::helper_threads().start(name, [task = std::move(task)](std::stop_token) { task(); });
    if (!started) util::logger("quil::asr")->warn("realtime session task not started: {}", started.error());
  };
}

}  // namespace quil::asr
