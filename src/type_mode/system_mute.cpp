#include "type_mode/system_mute.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/log.hpp"

extern char** environ;

namespace quil::type_mode {
namespace {

// Runs pactl with args (no shell); its standard output when it exits with
// status 0, nullopt when it cannot run or fails.
std::optional<std::string> mute_run_pactl(std::vector<std::string> args) {
  args.insert(args.begin(), "pactl");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, "pactl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  if (spawned == 0) {
    char buffer[512];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

}  // namespace

void SystemMute::mute(const std::atomic<bool>& still_running, std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
  if (!still_running.load()) return;
  auto state = mute_run_pactl({"get-sink-mute", "@DEFAULT_SINK@"});
  if (state && state->find("yes") != std::string::npos) {
    was_muted_before_.store(true);
    return;
  }
  was_muted_before_.store(false);
  (void)mute_run_pactl({"set-sink-mute", "@DEFAULT_SINK@", "1"});
  util::logger("quil::type_mode")->info("system audio muted for recording");
}

void SystemMute::unmute() {
  if (was_muted_before_.load()) return;
  (void)mute_run_pactl({"set-sink-mute", "@DEFAULT_SINK@", "0"});
  util::logger("quil::type_mode")->info("system audio restored");
}

SystemMute& system_mute() {
  static SystemMute mute;
  return mute;
}

}  // namespace quil::type_mode
