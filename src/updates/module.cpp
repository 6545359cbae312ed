#include "updates/module.hpp"

#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <memory>
#include <string>
#include <vector>
#include <expected>
#include <functional>
#include <optional>

#include "audio/auto_stop_watchdog.hpp"
#include "audio/capture_manager.hpp"
#include "audio/convert.hpp"
#include "audio/playback.hpp"
#include "audio/recording.hpp"
#include "audio/system_capture.hpp"
#include "audio/vad_orchestrator.hpp"
#include "audio/virtual_mic.hpp"
#include "updates/commands.hpp"
#include "util/log.hpp"
#include "util/private_files.hpp"
#include "util/signal_stack.hpp"
#include "util/thread_name.hpp"

extern char** environ;

namespace quil::updates {
namespace {

using module::StepResult;

// Starts the installed release in place of this process: the new program
// first, then this one quits the ordinary way.
void restart_into(module::StartupContext& app, const std::filesystem::path& program) {
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);  // outlives this process
  pid_t pid = 0;
  int err = ::posix_spawn(&pid, path.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    util::logger("quil::app")->error("updater: could not start {}: {}", path, std::generic_category().message(err));
    return;
  }
  app.request_exit();
}
// The update service the Settings page and the tray share. An install
// killed half-way (a crash, a power cut) left its unpacking folder in the
// install root; no install runs yet, so it goes now.
StepResult register_updater(module::StartupContext& c) {
  updates::remove_unfinished_installs(updates::running_install_root());
  auto& service = c.manage_new<updates::UpdateService>();
  service.is_recording = [&app = c] {
    return updates::capture_is_recording(app.try_state<audio::CaptureManagerState>());
  };
  service.restart = [&app = c](const std::filesystem::path& program) { restart_into(app, program); };
  return {};
}

}  // namespace

module::Module descriptor() {
  return {.name = "updates",
          .commands = {register_commands},
          .steps = {{"updater", {"capture manager"}, register_updater}}};
}

}  // namespace quil::updates
