#include "support/child_process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace quil::testing {
namespace {

// The signals a child starts with at their default action.
constexpr int kDefaultSignals[] = {SIGTERM, SIGINT, SIGPIPE};

// The child's end of starting: where its streams go, its signals, the
// program. Between fork and exec only calls safe after a fork of a
// threaded program; on failure the errno goes to report and the child
// exits.
[[noreturn]] void exec_in_child(const char* program, char* const* argv, char* const* envp, ChildStreams streams,
                                pid_t parent, int report) {
  int failed = 0;
  // Armed before the check: a parent gone in between is seen by getppid.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) failed = ECHILD;
  const int targets[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
  const int sources[] = {streams.in, streams.out, streams.err};
  for (int i = 0; i < 3 && failed == 0; ++i) {
    if (sources[i] < 0) continue;
    const bool moved = sources[i] == targets[i] ? ::fcntl(targets[i], F_SETFD, 0) == 0
                                                : ::dup2(sources[i], targets[i]) == targets[i];
    if (!moved) failed = errno;
  }
  struct sigaction plain{};
  plain.sa_handler = SIG_DFL;
  for (int signal : kDefaultSignals) ::sigaction(signal, &plain, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (failed == 0) {
    ::execve(program, argv, envp);
    failed = errno;
  }
  (void)!::write(report, &failed, sizeof failed);
  ::_exit(127);
}

// Started with fork, for ChildEnd::WithStarter: the end-with-parent
// setting is the child's own, made between fork and exec.
std::expected<pid_t, std::string> fork_program(const std::string& program, char* const* argv, char* const* envp,
                                               ChildStreams streams) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected("pipe: " + std::string(std::strerror(errno)));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) exec_in_child(program.c_str(), argv, envp, streams, parent, report[1]);
  const int fork_error = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return std::unexpected("fork " + program + ": " + std::strerror(fork_error));
  }
  // The report closes at exec; a failure's errno arrives before it.
  int failed = 0;
  ssize_t got = -1;
  do {
    got = ::read(report[0], &failed, sizeof failed);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof failed)) {
    ::waitpid(pid, nullptr, 0);
    return std::unexpected("exec " + program + ": " + std::strerror(failed));
  }
  return pid;
}

}  // namespace

std::expected<pid_t, std::string> spawn_program(const std::filesystem::path& binary,
                                                const std::vector<std::string>& args, std::vector<std::string> env,
                                                ChildStreams streams, ChildEnd end) {
  bool has_path = false;
  for (const auto& entry : env) has_path = has_path || entry.starts_with("PATH=");
  if (!has_path) env.emplace_back("PATH=/usr/local/bin:/usr/bin:/bin");

  std::string program = binary.string();
  // The kernel sends the end-with-parent signal when the thread that forked
  // ends, not the process: a child started from a worker thread would end
  // with that thread. The main thread lasts as long as the program.
  if (end == ChildEnd::WithStarter && ::gettid() != ::getpid()) {
    return std::unexpected(program + " is to end with this program: start it from the main thread");
  }
  std::vector<std::string> arg_copies(args);
  std::vector<char*> argv{program.data()};
  for (auto& arg : arg_copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  if (end == ChildEnd::WithStarter) return fork_program(program, argv.data(), envp.data(), streams);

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
  for (int signal : kDefaultSignals) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected("posix_spawn " + program + ": " + std::strerror(rc));
  return pid;
}

std::vector<std::string> this_environment() {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) out.emplace_back(*entry);
  return out;
}

std::optional<ProcessState> process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // "pid (name) state parent ...", the name in brackets that it may hold itself.
  const size_t open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessState out;
  out.pid = pid;
  out.name = line.substr(open + 1, close - open - 1);
  char state = 0;
  std::istringstream rest(line.substr(close + 1));
  if (!(rest >> state >> out.parent)) return std::nullopt;
  out.ended = state == 'Z' || state == 'X';
  return out;
}

std::vector<ProcessState> children_of(pid_t parent) {
  std::vector<ProcessState> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto state = process_state(std::stoi(name));
    if (state && state->parent == parent) out.push_back(std::move(*state));
  }
  return out;
}

void end_leftover_processes_at_exit() {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Registered now, it runs after the objects made from here on are gone,
  // with the programs they stop themselves.
  std::atexit([] {
    const pid_t self = ::getpid();
    // Ending one may leave its own children to this program: until none is left.
    for (int round = 0; round < 100; ++round) {
      const auto children = children_of(self);
      if (children.empty()) return;
      for (const ProcessState& child : children) {
        if (!child.ended) {
          std::fprintf(stderr, "still running as the tests ended, so ended: %s (pid %d)\n", child.name.c_str(),
                       static_cast<int>(child.pid));
          ::kill(child.pid, SIGKILL);
        }
        ::waitpid(child.pid, nullptr, 0);
      }
    }
  });
}

}  // namespace quil::testing
