#include "support/child_process.hpp"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>

namespace quil::testing {

std::expected<pid_t, std::string> spawn_program(const std::filesystem::path& binary,
                                                const std::vector<std::string>& args, std::vector<std::string> env,
                                                ChildStreams streams) {
  bool has_path = false;
  for (const auto& entry : env) has_path = has_path || entry.starts_with("PATH=");
  if (!has_path) env.emplace_back("PATH=/usr/local/bin:/usr/bin:/bin");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (streams.in >= 0) posix_spawn_file_actions_adddup2(&actions, streams.in, STDIN_FILENO);
  if (streams.out >= 0) posix_spawn_file_actions_adddup2(&actions, streams.out, STDOUT_FILENO);
  if (streams.err >= 0) posix_spawn_file_actions_adddup2(&actions, streams.err, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int signal : {SIGTERM, SIGINT, SIGPIPE}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string program = binary.string();
  std::vector<std::string> arg_copies(args);
  std::vector<char*> argv{program.data()};
  for (auto& arg : arg_copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected("posix_spawn " + program + ": " + std::strerror(rc));
  return pid;
}

}  // namespace quil::testing
