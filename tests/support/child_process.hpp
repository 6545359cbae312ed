// Starting a program of ours in a child process for tests and benchmarks,
// with exactly the environment the test gives it. Free of GoogleTest.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quil::testing {

// Where the child's standard streams go: a descriptor of ours, or -1 to
// share ours.
struct ChildStreams {
  int in = -1;
  int out = -1;
  int err = -1;
};

// What ends the child besides its own exit and the caller's kill.
enum class ChildEnd {
  Caller,
  // Also the end of this program, with SIGTERM, however it ended: for a
  // program a test starts and stops itself, such as a display server, a
  // message bus or a window on it. Left behind by a test program that was
  // killed or crashed, such a program keeps running and keeps the test
  // program's output open, and CTest counts a run as ended only once its
  // output closes: the run would seem to hang until CTest's time limit.
  // The kernel ties that signal to the thread that started the child, so
  // such a child is started only from the main thread; from another the
  // start fails.
  WithStarter,
};

// Starts binary with args and exactly the environment env (NAME=VALUE
// entries; PATH is added when missing). The child starts with no blocked
// signals and the default actions for SIGTERM, SIGINT and SIGPIPE,
// whatever this program changed. Answers its pid; the caller reaps it.
std::expected<pid_t, std::string> spawn_program(const std::filesystem::path& binary,
                                                const std::vector<std::string>& args, std::vector<std::string> env,
                                                ChildStreams streams, ChildEnd end = ChildEnd::Caller);

// This program's own environment, as NAME=VALUE entries.
std::vector<std::string> this_environment();

// A process as /proc tells it.
struct ProcessState {
  pid_t pid = 0;
  std::string name;
  pid_t parent = 0;
  bool ended = false;  // ended, not yet reaped
};

// None when there is no such process.
std::optional<ProcessState> process_state(pid_t pid);

std::vector<ProcessState> children_of(pid_t parent);

// From now on this program adopts what the programs it starts leave behind
// when they end, and ends, when it exits, every process of its own still
// running then, naming each on its error output. A test that leaves one
// running, or a program that leaves its own child, would otherwise keep
// this program's output open after it ended, and CTest would wait for it
// as for a hung run.
void end_leftover_processes_at_exit();

}  // namespace quil::testing
