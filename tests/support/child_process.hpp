// Starting a program of ours in a child process for tests and benchmarks,
// with exactly the environment the test gives it. Free of GoogleTest.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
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

// Starts binary with args and exactly the environment env (NAME=VALUE
// entries; PATH is added when missing). The child starts with no blocked
// signals and the default actions for SIGTERM, SIGINT and SIGPIPE,
// whatever this program changed. Answers its pid; the caller reaps it.
std::expected<pid_t, std::string> spawn_program(const std::filesystem::path& binary,
                                                const std::vector<std::string>& args, std::vector<std::string> env,
                                                ChildStreams streams);

}  // namespace quil::testing
