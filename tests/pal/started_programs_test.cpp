// The programs a test starts and stops itself (the private message bus,
// the private X server, a program started to end with its starter) end
// when the test program is killed before it can stop them. Left running, each
// kept the killed program's output open, and CTest, which counts a run as
// ended once its output closes, waited for them as for a hung run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "pal/private_bus.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/killed_child.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace quil::pal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A process as /proc/<pid>/stat tells it.
struct ProcessState {
  std::string name;
  char state = 0;  // 'Z' (or 'X'): ended, not yet reaped
  pid_t parent = 0;
};

std::optional<ProcessState> process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // "pid (name) state parent ...", the name in brackets that it may hold itself.
  const size_t open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessState out{.name = line.substr(open + 1, close - open - 1)};
  std::istringstream rest(line.substr(close + 1));
  if (!(rest >> out.state >> out.parent)) return std::nullopt;
  return out;
}

bool running(pid_t pid) {
  auto state = process_state(pid);
  return state && state->state != 'Z' && state->state != 'X';
}

// The children of parent by their names.
std::map<std::string, pid_t> children_of(pid_t parent) {
  std::map<std::string, pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (auto state = process_state(pid); state && state->parent == parent) out.emplace(state->name, pid);
  }
  return out;
}

TEST(StartedPrograms, EndWhenTheTestProgramIsKilledBeforeItStopsThem) {
  if (!fs::exists(PrivateBus::kDaemon) || !quil::testing::Xvfb::installed()) {
    GTEST_SKIP() << "needs dbus-daemon and Xvfb";
  }
  quil::testing::TempDir dir;
  const fs::path started = dir.path() / "started";
  // The test program's stand-in: a child that starts them as a test
  // does and is killed with SIGKILL, as a crash or a kill -9 ends a test
  // program, before it stops them. It writes down each one's pid, and
  // that of a program left to its caller.
  ASSERT_TRUE(quil::testing::kill_at_tripwire([&](int report) {
    PrivateBus bus(dir.path(), true);
    quil::testing::Xvfb display;
    // Their output goes nowhere: one left behind by a failing run must not keep this run's open.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const quil::testing::ChildStreams quiet{.out = null, .err = null};
    auto program = quil::testing::spawn_program("/bin/sleep", {"600"}, {}, quiet, quil::testing::ChildEnd::WithStarter);
    auto kept = quil::testing::spawn_program("/bin/sleep", {"600"}, {}, quiet);
    std::ofstream out(started);
    if (bus.ready() && !display.display().empty() && program && kept) {
      const auto children = children_of(::getpid());
      for (const char* name : {"dbus-daemon", "Xvfb"}) {
        if (children.contains(name)) out << name << " " << children.at(name) << "\n";
      }
      out << "program " << *program << "\nkept " << *kept << "\n";
    }
    out.close();
    quil::testing::stop_at_tripwire(report);
  }));

  std::map<std::string, pid_t> pids;
  std::ifstream in(started);
  std::string name;
  for (pid_t pid = 0; in >> name >> pid;) pids.emplace(name, pid);
  for (const char* what : {"dbus-daemon", "Xvfb", "program", "kept"}) {
    ASSERT_TRUE(pids.contains(what)) << "the child did not start " << what;
  }
  for (const char* what : {"dbus-daemon", "Xvfb", "program"}) {
    EXPECT_TRUE(quil::testing::eventually([&] { return !running(pids.at(what)); }, 30s))
        << what << " outlived the test program that started it";
  }
  // A program left to its caller runs on: only those started to end with it do.
  EXPECT_TRUE(running(pids.at("kept")));
  for (const auto& [what, pid] : pids) {
    if (running(pid)) ::kill(pid, SIGKILL);
  }
}

TEST(StartedPrograms, OneThatEndsWithItsStarterIsStartedOnlyFromTheMainThread) {
  // Tied to a worker thread, it would end as soon as that thread does.
  std::expected<pid_t, std::string> started;
  std::thread([&] {
    started = quil::testing::spawn_program("/bin/sleep", {"600"}, {}, {}, quil::testing::ChildEnd::WithStarter);
  }).join();
  EXPECT_FALSE(started.has_value());
  if (started) {
    ::kill(*started, SIGKILL);
    ::waitpid(*started, nullptr, 0);
  }
}

}  // namespace
}  // namespace quil::pal
