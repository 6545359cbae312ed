#include "diagnostics/panic_hook.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <stdexcept>

#include "module/module.hpp"
#include "crash_reporting/reporter.hpp"
#include "diagnostics/crash_notice.hpp"
#include "diagnostics/signal_safe.hpp"
#include "shell/core.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

namespace quil::diagnostics {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

unsigned mode_of(const fs::path& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

void throw_uncaught(std::function<void()> thrower) noexcept { thrower(); }

std::string regex_escape(std::string_view text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(std::string(text), special, R"(\$&)");
}

// A crash entry with any valid time, the location and the message.
std::string entry_pattern(std::string_view location, std::string_view message) {
  return R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00\] PANIC at )" + regex_escape(location) +
         "\n  " + regex_escape(message) + "\n\n";
}

// Runs crash() in a forked child after the hook is installed there; the
// child's standard error goes to a file. Answers the child's wait status.
class CrashChild : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    std::ofstream script(bin() / "zenity");
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"${0%/*}/zenity-args\"\n";
    script.close();
    fs::permissions(bin() / "zenity", fs::perms::owner_all);
  }

  int run(const std::function<void()>& crash, const std::function<void()>& before_install = [] {}) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(10);  // a hung hook ends the child instead of the suite
      ::setenv("HOME", home().c_str(), 1);
      ::setenv("PATH", (bin().string() + ":/usr/bin:/bin").c_str(), 1);
      ::unsetenv("WAYLAND_DISPLAY");
      ::setenv("DISPLAY", ":99", 1);
      ::unsetenv(std::string(crash_reporting::kDsnVariable).c_str());
      int err = ::open(stderr_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, STDERR_FILENO);
      before_install();
      install_panic_handler();
      crash();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }

  fs::path home() const { return dir_.path() / "home"; }
  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path crash_log() const { return home() / ".quil" / "crash.log"; }
  fs::path stderr_path() const { return dir_.path() / "stderr.txt"; }
  fs::path alert_args() const { return bin() / "zenity-args"; }

  testing::TempDir dir_;
};

struct CrashCase {
  const char* label;
  std::function<void()> crash;
  int signal;
  const char* location;
  const char* message;
};

TEST_F(CrashChild, EachFatalFailureAppendsOneEntryLogsAlertsAndEndsAsBefore) {
  const CrashCase cases[] = {
      {"uncaught exception", [] { throw_uncaught([] { throw std::runtime_error("boom at 10:5"); }); }, SIGABRT,
       "std::runtime_error", "boom at 10:5"},
      {"payload without text", [] { throw_uncaught([] { throw 42; }); }, SIGABRT, "int", "unknown panic payload"},
      {"segmentation fault", [] { ::raise(SIGSEGV); }, SIGSEGV, "SIGSEGV",
       "invalid memory access (segmentation fault)"},
      {"abort", [] { std::abort(); }, SIGABRT, "SIGABRT", "process aborted"},
      {"floating point", [] { ::raise(SIGFPE); }, SIGFPE, "SIGFPE", "arithmetic error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(home());
    fs::remove(alert_args());
    int status = run(c.crash);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    std::string log = read_file(crash_log());
    EXPECT_TRUE(std::regex_match(log, std::regex(entry_pattern(c.location, c.message)))) << log;
    EXPECT_EQ(mode_of(crash_log()), 0600u);
    EXPECT_EQ(mode_of(home() / ".quil"), 0700u);
    std::string err = read_file(stderr_path());
    EXPECT_NE(err.find(std::string("PANIC at ") + c.location + ": " + c.message), std::string::npos) << err;
    EXPECT_TRUE(fs::exists(alert_args()));
  }
}

volatile bool g_stop_recursing = false;

// Recurses until the thread's stack is gone; the volatile frame and the work
// after the call keep the compiler from turning it into a loop.
[[gnu::noinline]] int recurse_forever(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (g_stop_recursing) return frame[0];
  return recurse_forever(depth + 1) + frame[0];
}

// The hook of a thread whose stack overflowed can only run on an alternate
// signal stack, which each thread must have been given.
TEST_F(CrashChild, AStackOverflowOnAnyThreadWeStartIsStillRecorded) {
  struct Case {
    const char* label;
    std::function<void()> crash;
  };
  const Case cases[] = {
      {"main thread", [] { recurse_forever(0); }},
      {"task runtime worker",
       [] {
         shell::App app;
         app.spawn([] { recurse_forever(0); });
         ::pause();
       }},
      {"start-up thread",
       [] {
         module::BackgroundThreads threads;
         (void)threads.start("quil-startup", [](std::stop_token) { recurse_forever(0); });
         ::pause();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(home());
    int status = run(c.crash);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    std::string log = read_file(crash_log());
    const auto pattern = entry_pattern("SIGSEGV", "invalid memory access (segmentation fault)");
    EXPECT_TRUE(std::regex_match(log, std::regex(pattern))) << log;
  }
}

TEST_F(CrashChild, ThePreviousTerminateHandlerStillRuns) {
  run([] { throw_uncaught([] { throw std::logic_error("bad state"); }); });
  EXPECT_NE(read_file(stderr_path()).find("terminate called after throwing"), std::string::npos) << read_file(stderr_path());
}

TEST_F(CrashChild, ThePreviousSignalHandlerStillRuns) {
  static const char* marker_path = nullptr;
  std::string marker = (dir_.path() / "previous-ran").string();
  marker_path = marker.c_str();
  int status = run([] { ::raise(SIGBUS); }, [] {
    struct sigaction action{};
    action.sa_handler = [](int) {
      std::FILE* f = std::fopen(marker_path, "w");
      if (f) std::fclose(f);
      ::_exit(3);
    };
    ::sigaction(SIGBUS, &action, nullptr);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_TRUE(std::regex_match(read_file(crash_log()), std::regex(entry_pattern("SIGBUS", "bus error"))));
}

TEST_F(CrashChild, EntriesAccumulateAcrossCrashes) {
  run([] { ::raise(SIGSEGV); });
  run([] { throw_uncaught([] { throw std::runtime_error("second"); }); });
  std::string log = read_file(crash_log());
  EXPECT_TRUE(std::regex_match(log, std::regex(entry_pattern("SIGSEGV", "invalid memory access (segmentation fault)") +
                                               entry_pattern("std::runtime_error", "second"))))
      << log;
}

TEST_F(CrashChild, TheAlertShowsTheJapaneseRestartMessageOnlyWithADisplay) {
  struct Case {
    const char* label;
    const char* display;
    const char* wayland;
    bool shown;
  };
  const Case cases[] = {
      {"X11", ":99", nullptr, true},
      {"Wayland", nullptr, "wayland-0", true},
      {"no display", nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(alert_args());
    static const Case* current = nullptr;
    current = &c;
    run([] { ::raise(SIGSEGV); }, [] {
      if (current->display) ::setenv("DISPLAY", current->display, 1); else ::unsetenv("DISPLAY");
      if (current->wayland) ::setenv("WAYLAND_DISPLAY", current->wayland, 1);
    });
    EXPECT_TRUE(fs::exists(crash_log()));
    ASSERT_EQ(fs::exists(alert_args()), c.shown);
    if (!c.shown) continue;
    EXPECT_EQ(read_file(alert_args()),
              "--error\n--title=Quil - エラー\n"
              "--text=Quilで予期しないエラーが発生しました。\nアプリを再起動してください。\n\n"
              "詳細はクラッシュログをご確認ください。\n--ok-label=OK\n");
  }
}

TEST_F(CrashChild, WithoutHomeNoFileIsWrittenButTheRestHappens) {
  int status = run([] { ::raise(SIGSEGV); }, [] { ::unsetenv("HOME"); });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_FALSE(fs::exists(home()));
  EXPECT_NE(read_file(stderr_path()).find("PANIC at SIGSEGV: "), std::string::npos);
  EXPECT_TRUE(fs::exists(alert_args()));
}

TEST_F(CrashChild, AnUncaughtExceptionIsReportedWhenReportingIsOn) {
  testing::FakeHttpServer fake;
  fake.on("POST", "/api/5/envelope/", testing::FakeResponse{});
  static std::string dsn;
  dsn = "http://key1@" + fake.url().substr(7) + "/5";
  run([] {
    ::setenv(std::string(crash_reporting::kDsnVariable).c_str(), dsn.c_str(), 1);
    static auto guard = crash_reporting::init();
    throw_uncaught([] { throw std::runtime_error("reported"); });
  });
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find(R"("level":"fatal")"), std::string::npos);
  EXPECT_NE(requests[0].body.find(R"({"type":"std::runtime_error","value":"reported"})"), std::string::npos);
}

// What the hook writes is what the next start reads: each crash is told
// once, with the time of its entry.
TEST_F(CrashChild, EachCrashIsToldOnceAtTheNextStart) {
  const fs::path marker = dir_.path() / "data" / kCrashNoticeMarker;
  fs::create_directories(marker.parent_path());
  EXPECT_FALSE(take_crash_notice(crash_log(), marker).has_value());  // never crashed

  run([] { ::raise(SIGSEGV); });
  run([] { throw_uncaught([] { throw std::runtime_error("second"); }); });
  auto first = take_crash_notice(crash_log(), marker);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->log, crash_log());
  EXPECT_EQ(first->crashes, 2);
  std::smatch last;
  std::string log = read_file(crash_log());
  ASSERT_TRUE(std::regex_search(log, last, std::regex(R"(\[([^\]]+)\] PANIC at std::runtime_error)")));
  EXPECT_EQ(first->crashed_at, last[1].str());
  EXPECT_FALSE(take_crash_notice(crash_log(), marker).has_value());  // told already

  run([] { ::raise(SIGABRT); });
  auto next = take_crash_notice(crash_log(), marker);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->crashes, 1);
}

TEST(CaughtPanic, IsRecordedAndTheProcessGoesOn) {
  testing::TempDir home;
  testing::ScopedEnv env;
  env.set("HOME", home.path().string());
  env.unset("DISPLAY");
  env.unset("WAYLAND_DISPLAY");
  testing::LogCapture logs{"quil::diagnostics"};
  report_caught_panic(std::make_exception_ptr(std::logic_error("task failed")));
  report_caught_panic(std::make_exception_ptr(std::string("plain text payload")));
  report_caught_panic(nullptr);
  std::string log = read_file(home.path() / ".quil" / "crash.log");
  EXPECT_TRUE(std::regex_match(log, std::regex(entry_pattern("std::logic_error", "task failed") +
                                               entry_pattern("std::string", "plain text payload") +
                                               entry_pattern("std::terminate", "unknown panic payload"))))
      << log;
  EXPECT_TRUE(logs.has("error PANIC at std::logic_error: task failed"));
}

TEST(SignalSafeTime, MatchesTheSharedRfc3339Form) {
  using namespace std::chrono;
  const util::SystemTime times[] = {
      util::SystemTime{},
      sys_days{2000y / 2 / 29} + 12h + 34min + 56s,
      sys_days{2024y / 12 / 31} + 23h + 59min + 59s + 500ms,
      sys_days{2025y / 3 / 1} + 9h + 15min + 42s + 123456us,
      sys_days{2100y / 3 / 1} + 1ns * 123456789,
      sys_days{2038y / 1 / 19} + 3h + 14min + 8s + 1000ns,
  };
  for (const auto& t : times) {
    auto since = t.time_since_epoch();
    auto secs = floor<seconds>(since);
    char out[kTimeTextSize];
    size_t len = format_utc_time(secs.count(), static_cast<uint32_t>((since - secs).count()), out);
    EXPECT_EQ(std::string(out, len), util::to_rfc3339(t));
  }
}

}  // namespace
}  // namespace quil::diagnostics
