#include "diagnostics/panic_hook.hpp"

#include <cxxabi.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>

#include "crash_reporting/reporter.hpp"
#include "diagnostics/signal_safe.hpp"
#include "util/log.hpp"
#include "util/signal_stack.hpp"

extern char** environ;

namespace quil::diagnostics {
namespace {

constexpr size_t kPathSize = 4096;

struct FatalSignal {
  int number;
  const char* name;
  const char* description;
};

constexpr std::array<FatalSignal, 5> kFatalSignals = {{
    {SIGSEGV, "SIGSEGV", "invalid memory access (segmentation fault)"},
    {SIGABRT, "SIGABRT", "process aborted"},
    {SIGBUS, "SIGBUS", "bus error"},
    {SIGFPE, "SIGFPE", "arithmetic error"},
    {SIGILL, "SIGILL", "illegal instruction"},
}};

// Crash-log paths: the signal path uses the ones found at install time.
struct CrashLogPaths {
  char folder[kPathSize] = {};
  char file[kPathSize] = {};
  bool known = false;
};

CrashLogPaths g_paths;
char g_zenity[kPathSize] = {};
struct sigaction g_previous_actions[NSIG];
std::terminate_handler g_previous_terminate = nullptr;
// Set while this thread records a failure: a second fatal signal on the way
// (the abort that ends an uncaught exception, a fault inside the hook) goes
// straight to the previous handler.
thread_local bool t_in_panic = false;

bool copy_text(char* out, std::string_view a, std::string_view b) {
  if (a.size() + b.size() + 1 > kPathSize) return false;
  std::memcpy(out, a.data(), a.size());
  std::memcpy(out + a.size(), b.data(), b.size());
  out[a.size() + b.size()] = '\0';
  return true;
}

CrashLogPaths crash_log_paths(const char* home) {
  CrashLogPaths paths;
  if (home == nullptr || *home == '\0') return paths;
  paths.known = copy_text(paths.folder, home, "/.quil") && copy_text(paths.file, paths.folder, "/crash.log");
  return paths;
}

// The executable called name in a PATH folder, into out ("" when none).
void find_program(const char* name, char (&out)[kPathSize]) {
  out[0] = '\0';
  const char* path = find_env("PATH");
  while (path != nullptr && *path != '\0') {
    const char* end = std::strchr(path, ':');
    size_t len = end ? static_cast<size_t>(end - path) : std::strlen(path);
    std::string_view dir(path, len);
    if (!dir.empty() && copy_text(out, dir, "/") &&
        copy_text(out, std::string_view(out), name) && ::access(out, X_OK) == 0) {
      return;
    }
    out[0] = '\0';
    path = end ? end + 1 : nullptr;
  }
}

// "--flag=value" as a zero-terminated constant, so the signal path needs no
// allocation to build the alert's arguments.
constexpr std::array<char, 512> option(std::string_view flag, std::string_view value) {
  std::array<char, 512> out{};
  size_t i = 0;
  for (char c : flag) out[i++] = c;
  for (char c : value) out[i++] = c;
  return out;
}

constexpr auto kTitleOption = option("--title=", kCrashAlertTitle);
constexpr auto kTextOption = option("--text=", kCrashAlertText);

size_t now_text(char (&out)[kTimeTextSize]) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return format_utc_time(now.tv_sec, static_cast<uint32_t>(now.tv_nsec), out);
}

// Runs zenity with an argument vector (no shell), output discarded, and
// waits for it to exit. Async-signal-safe.
void show_crash_alert(const char* zenity) {
  if (zenity[0] == '\0' || (find_env("DISPLAY") == nullptr && find_env("WAYLAND_DISPLAY") == nullptr)) return;
  const char* argv[] = {"zenity", "--error", kTitleOption.data(), kTextOption.data(), "--ok-label=OK", nullptr};
  pid_t child = ::_Fork();
  if (child == 0) {
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, STDIN_FILENO);
      ::dup2(null_fd, STDOUT_FILENO);
      ::dup2(null_fd, STDERR_FILENO);
    }
    ::execve(zenity, const_cast<char* const*>(argv), environ);
    ::_exit(127);
  }
  if (child < 0) return;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

struct Failure {
  std::string location;
  std::string message;
};

Failure describe(std::exception_ptr error) {
  if (!error) return {"std::terminate", std::string(kUnknownPanicPayload)};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return {demangle(typeid(e).name()), e.what()};
  } catch (const std::string& text) {
    return {"std::string", text};
  } catch (const char* text) {
    return {"const char*", text != nullptr ? text : std::string(kUnknownPanicPayload)};
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return {type != nullptr ? demangle(type->name()) : "unknown exception", std::string(kUnknownPanicPayload)};
  }
}

// Steps 1 to 4 outside a signal handler.
void record(const Failure& failure) {
  char time[kTimeTextSize];
  size_t time_len = now_text(time);
  CrashLogPaths paths = crash_log_paths(std::getenv("HOME"));
  if (paths.known) {
    append_crash_entry(paths.folder, paths.file, {time, time_len}, failure.location, failure.message);
  }
  try {
    util::logger("quil::diagnostics")->error("PANIC at {}: {}", failure.location, failure.message);
  } catch (...) {
  }
  crash_reporting::report_crash(failure.location, failure.message);
  char zenity[kPathSize];
  find_program("zenity", zenity);
  show_crash_alert(zenity);
}

[[noreturn]] void on_terminate() {
  t_in_panic = true;
  try {
    record(describe(std::current_exception()));
  } catch (...) {
  }
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

const FatalSignal* find_signal(int number) {
  for (const auto& s : kFatalSignals) {
    if (s.number == number) return &s;
  }
  return nullptr;
}

void chain_signal(int number, siginfo_t* info, void* context) {
  const struct sigaction& previous = g_previous_actions[number];
  ::sigaction(number, &previous, nullptr);
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(number, info, context);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(number);
    return;
  }
  // The default action: delivered again when this handler returns.
  signal(number, SIG_DFL);
  ::raise(number);
}

void on_fatal_signal(int number, siginfo_t* info, void* context) {
  int saved_errno = errno;
  const FatalSignal* fatal = find_signal(number);
  if (!t_in_panic && fatal != nullptr) {
    t_in_panic = true;
    char time[kTimeTextSize];
    size_t time_len = now_text(time);
    if (g_paths.known) append_crash_entry(g_paths.folder, g_paths.file, {time, time_len}, fatal->name, fatal->description);
    const std::string_view line[] = {"PANIC at ", fatal->name, ": ", fatal->description, "\n"};
    for (std::string_view piece : line) write_fully(STDERR_FILENO, piece);
    show_crash_alert(g_zenity);
  }
  errno = saved_errno;
  chain_signal(number, info, context);
}

}  // namespace

void install_panic_handler() {
  g_paths = crash_log_paths(std::getenv("HOME"));
  find_program("zenity", g_zenity);
  util::install_signal_stack();
  g_previous_terminate = std::set_terminate(on_terminate);
  for (const auto& fatal : kFatalSignals) {
    struct sigaction action{};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(fatal.number, &action, &g_previous_actions[fatal.number]);
  }
}

std::optional<std::filesystem::path> crash_log_path() {
  CrashLogPaths paths = crash_log_paths(std::getenv("HOME"));
  if (!paths.known) return std::nullopt;
  return std::filesystem::path(paths.file);
}

void report_caught_panic(std::exception_ptr error) noexcept {
  bool was_in_panic = t_in_panic;
  t_in_panic = true;
  try {
    record(describe(error));
  } catch (...) {
  }
  t_in_panic = was_in_panic;
}

}  // namespace quil::diagnostics
