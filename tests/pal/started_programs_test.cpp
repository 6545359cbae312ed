// What a test program starts does not outlive it. The programs a test
// starts and stops itself (the private message bus, the private X server, a
// program started to end with its starter) end when the test program is
// killed before it can stop them; whatever is still running when it ends
// of itself is ended then. Left running, each kept the test program's
// output open, and CTest, which counts a run as ended once its output
// closes, waited for them as for a hung run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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

bool running(pid_t pid) {
  auto state = quil::testing::process_state(pid);
  return state && !state->ended;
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
      for (const auto& child : quil::testing::children_of(::getpid())) {
        if (child.name == "dbus-daemon" || child.name == "Xvfb") out << child.name << " " << child.pid << "\n";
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

// Set in the child that leaves programs running: the test program's stand-in.
constexpr const char* kLeaveRunningVariable = "QUIL_TEST_LEAVE_RUNNING";

// Not a test on its own: the child of the next test, which leaves a
// program running and one whose own child outlives it, and ends.
TEST(StartedProgramsChild, LeavesProgramsRunning) {
  if (std::getenv(kLeaveRunningVariable) == nullptr) GTEST_SKIP() << "runs as the child of the next test";
  ASSERT_TRUE(quil::testing::spawn_program("/bin/sleep", {"600"}, {}, {}).has_value());
  ASSERT_TRUE(quil::testing::spawn_program("/bin/sh", {"-c", "/bin/sleep 600 & exit 0"}, {}, {}).has_value());
}

TEST(StartedPrograms, NoneKeepsTheTestProgramsOutputOpenOnceItEnded) {
  int output[2];
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  auto child = quil::testing::spawn_program("/proc/self/exe", {"--gtest_filter=StartedProgramsChild.*"},
                                            {std::string(kLeaveRunningVariable) + "=1"},
                                            {.out = output[1], .err = output[1]});
  ::close(output[1]);
  ASSERT_TRUE(child.has_value()) << child.error();
  ::fcntl(output[0], F_SETFL, O_NONBLOCK);
  std::string said;
  // CTest counts a run as ended once its output closes, as here.
  const bool closed = quil::testing::eventually(
      [&] {
        char chunk[4096];
        const ssize_t got = ::read(output[0], chunk, sizeof chunk);
        if (got > 0) said.append(chunk, size_t(got));
        return got == 0;
      },
      60s, 20ms);
  ::close(output[0]);
  int status = 0;
  ::waitpid(*child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  EXPECT_TRUE(closed) << "the output stayed open after the test program ended";
  EXPECT_NE(said.find("so ended: sleep"), std::string::npos) << said;
}

}  // namespace
}  // namespace quil::pal
