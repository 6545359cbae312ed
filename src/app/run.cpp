#include "app/run.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/command_registry.hpp"
#include "app/fatal.hpp"
#include "app/setup.hpp"
#include "app/single_copy.hpp"
#include "calendar/eds_calendar.hpp"
#include "crash_reporting/reporter.hpp"
#include "diagnostics/panic_hook.hpp"
#include "pal/platform.hpp"
#include "shell/assets.hpp"
#include "shell/gtk_host.hpp"
#include "shell/http_bridge.hpp"
#include "tray/menu.hpp"
#include "tray/status_notifier.hpp"
#include "util/log.hpp"
#include "util/signal_stack.hpp"
#include "util/thread_name.hpp"

namespace quil::app {

namespace {

constexpr std::string_view kAppIdentifier = "com.quil.desktop";
// The configuration is built on a thread of this stack size.
constexpr size_t kConfigStackBytes = 8 * 1024 * 1024;
// Status of a process whose configuration could not be built.
constexpr int kConfigFailedStatus = 101;

std::shared_ptr<spdlog::logger> run_log() { return util::logger("quil::app"); }

bool has_flag(int argc, char** argv, std::string_view flag) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == flag) return true;
  }
  return false;
}

const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// build_config on a thread of its own with an 8 MiB stack; nullopt (after a
// message on standard error) when building failed inside it.
std::optional<AppConfig> build_config_on_large_stack(int argc, char** argv) {
  struct Job {
    int argc;
    char** argv;
    std::optional<AppConfig> config;
    std::string error;
  } job{argc, argv, std::nullopt, {}};
  auto body = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    util::install_signal_stack();
    util::name_this_thread("quil-config");
    try {
      j->config = build_config(j->argc, j->argv);
    } catch (const std::exception& e) {
      j->error = e.what();
    } catch (...) {
      j->error = "unknown error";
    }
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStackBytes);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.config) {
    std::fprintf(stderr, "the application configuration failed during creation: %s\n", job.error.c_str());
  }
  return std::move(job.config);
}

// The tray icon of the desktop: its entries and its pop-up go to the Tray.
std::shared_ptr<tray::TrayIconView> make_desktop_tray_view(shell::App& app) {
  tray::StatusNotifierHandlers handlers{
      .on_entry = [&app](const std::string& id) {
        if (auto* icon = app.try_state<tray::Tray>()) icon->handle_menu(id);
      },
      .on_popup = [&app](std::optional<std::pair<double, double>> pointer) {
        if (auto* icon = app.try_state<tray::Tray>()) icon->toggle_popup(pointer);
      }};
  return tray::make_status_notifier_view(app.paths().app_data / "tray", std::move(handlers));
}

void setup_or_stop(shell::App& app, pal::Platform platform, bool desktop_tray = false) {
  auto options = default_setup_options(std::make_shared<pal::Platform>(std::move(platform)));
  if (desktop_tray) options.make_tray_view = make_desktop_tray_view;
  if (auto done = run_setup(app, options); !done) fatal(done.error().stop_message());
}

// The app's main thread, for the services that show windows there.
pal::MainThread main_thread_of(shell::App& app) {
  return {.is_current = [&app] { return app.on_main_thread(); },
          .post = [&app](std::function<void()> f) { app.post_main(std::move(f)); }};
}

// Starts the bridge and announces its address on standard output.
std::unique_ptr<shell::HttpBridge> start_bridge_or_stop(shell::App& app) {
  auto bridge = shell::HttpBridge::start(app, shell::embedded_assets());
  if (!bridge) fatal("failed to start the HTTP bridge: " + bridge.error());
  std::printf("QUIL_BRIDGE_URL=%s\n", (*bridge)->url().c_str());
  std::fflush(stdout);
  return std::move(*bridge);
}

// How long quitting waits for background work still running.
constexpr auto kQuitWait = std::chrono::seconds(2);

// Ends the background work once the loop has ended: what is queued is
// dropped and what runs gets kQuitWait to finish. Work still running then
// (a run waiting on a speech or notes service that does not answer) is
// left behind: the process ends at once with status, and the next start's
// recovery takes the meetings up again (still "processing", or ready
// without notes); the store's transactions keep it whole.
void end_background_work(shell::App& app, int status) {
  if (app.quit_within(std::chrono::steady_clock::now() + kQuitWait)) return;
  run_log()->warn("quitting with {} task(s) still running; the next start takes their meetings up again",
                  app.pending_tasks());
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// The write end of the quit pipe, for the signal handler.
std::atomic<int> quit_pipe_write{-1};

extern "C" void on_quit_signal(int signal) {
  // Only async-signal-safe calls here: one byte naming the signal.
  int fd = quit_pipe_write.load();
  if (fd < 0) return;
  unsigned char byte = static_cast<unsigned char>(signal);
  [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
}

// Waits for SIGTERM or SIGINT on a thread of its own and calls on_quit once.
// The handlers only write to a pipe that this thread reads, so the quit
// itself never runs inside a signal handler. Blocking the signals instead
// would not do: libraries start threads of their own before main runs (the
// web engine's allocator does), and a signal may be delivered to any thread
// that has it unblocked.
class QuitSignalWatcher {
 public:
  explicit QuitSignalWatcher(std::function<void()> on_quit) {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fatal("failed to create the quit pipe");
    quit_pipe_write.store(fds_[1]);
    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    thread_ = std::thread([this, on_quit = std::move(on_quit)] {
      util::install_signal_stack();
      util::name_this_thread("quil-quit-watch");
      unsigned char byte = 0;
      for (;;) {
        ssize_t n = ::read(fds_[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      if (byte == SIGTERM || byte == SIGINT) {
        run_log()->info("received {}, quitting", byte == SIGINT ? "SIGINT" : "SIGTERM");
        on_quit();
      }
    });
  }
  QuitSignalWatcher(const QuitSignalWatcher&) = delete;
  QuitSignalWatcher& operator=(const QuitSignalWatcher&) = delete;
  // Wakes the thread when no signal came, and joins it. A signal from now
  // on ends the process the default way.
  ~QuitSignalWatcher() {
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    quit_pipe_write.store(-1);
    unsigned char closing = 0;
    [[maybe_unused]] ssize_t n = ::write(fds_[1], &closing, 1);
    thread_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread thread_;
};

int run_headless(const AppConfig& config) {
  shell::App app;
  app.paths() = config.paths;
  register_all_commands(app.commands());
  // The desktop's calendar client; set-up applies the switch the user left.
  // Made here, beside the platform, so quil-mcp never links the desktop's
  // calendar libraries.
  app.manage_new<calendar::CalendarClientState>(calendar::make_eds_calendar_backend());
  std::unique_ptr<shell::HttpBridge> bridge;
  std::atomic<shell::HttpBridge*> serving{nullptr};
  std::unique_ptr<QuitSignalWatcher> watcher;
  shell::run_main_loop(app, [&] {
    for (const auto& entry : config.windows) app.add_window(std::make_shared<shell::FakeWindow>(entry));
    setup_or_stop(app, pal::Platform::headless());
    // Watching before the bridge prints its address: a caller may signal
    // as soon as it has the address.
    watcher = std::make_unique<QuitSignalWatcher>([&app, &serving] {
      // The bridge stops while the loop still serves the calls it has in
      // flight; only then does the loop end.
      if (auto* running = serving.load()) running->stop();
      app.request_exit();
    });
    bridge = start_bridge_or_stop(app);
    serving.store(bridge.get());
  });
  on_exit_requested(app);
  watcher.reset();
  if (bridge) bridge->stop();
  // Commands still running or queued on the task runtime finish before the
  // states they use go; background work gets a short while.
  end_background_work(app, 0);
  app.wait_idle();
  join_startup_threads(app);
  return 0;
}

int run_desktop(const AppConfig& config, int argc, char** argv) {
  shell::App app;
  app.paths() = config.paths;
  register_all_commands(app.commands());
  // The desktop's calendar client; set-up applies the switch the user left.
  // Made here, beside the platform, so quil-mcp never links the desktop's
  // calendar libraries.
  app.manage_new<calendar::CalendarClientState>(calendar::make_eds_calendar_backend());
  std::unique_ptr<shell::HttpBridge> bridge;
  std::unique_ptr<QuitSignalWatcher> watcher;
  shell::GtkHostOptions options{
      .assets = shell::embedded_assets(),
      .content_security_policy = std::string(shell::content_security_policy()),
      .recording_roots = config.recording_roots,
      .setup = [&](shell::App& ready) -> std::expected<void, std::string> {
        setup_or_stop(ready, pal::Platform::create(main_thread_of(ready)), /*desktop_tray=*/true);
        if (config.http_bridge) bridge = start_bridge_or_stop(ready);
        // A signal asks to quit like the user does, so the exit hook runs.
        watcher = std::make_unique<QuitSignalWatcher>([&ready] { ready.request_exit(); });
        return {};
      },
      .on_exit_requested = on_exit_requested,
      // While a tray shows the icon, closing the main window only hides it.
      .close_hides_main = [](shell::App& ready) {
        auto* icon = ready.try_state<tray::Tray>();
        return icon != nullptr && icon->shown();
      },
  };
  auto status = shell::run_gtk_host_module(app, std::move(options), argc, argv);
  if (!status) fatal(status.error());
  watcher.reset();
  if (bridge) bridge->stop();
  end_background_work(app, *status);
  app.wait_idle();
  join_startup_threads(app);
  return *status;
}

// Status of a start that found another copy on its store and could not
// hand over to it.
constexpr int kSecondCopyStatus = 1;
// How long a second desktop start waits for a copy that holds the store but
// is still starting to appear on the session bus.
constexpr auto kRunningCopyNameWait = std::chrono::seconds(10);

// A start that could not take the store lock. A desktop start asks the
// running copy to show its window and ends with 0; otherwise the store is
// left alone and the reason goes to standard error.
int refuse_second_copy(const AppConfig& config, const StoreLockError& error) {
  if (!error.held) {
    std::fprintf(stderr, "quil: %s\n", error.message.c_str());
    return kSecondCopyStatus;
  }
  if (!config.headless) {
    auto shown = ask_running_copy_to_show(std::chrono::duration_cast<std::chrono::milliseconds>(kRunningCopyNameWait));
    if (shown) {
      std::printf("quil: Quil is already running; showed its window\n");
      std::fflush(stdout);
      return 0;
    }
    std::fprintf(stderr, "quil: %s (the running copy could not be asked to show its window: %s)\n",
                 error.message.c_str(), shown.error().c_str());
    return kSecondCopyStatus;
  }
  std::fprintf(stderr, "quil: %s\n", error.message.c_str());
  return kSecondCopyStatus;
}

}  // namespace

shell::Paths resolve_paths() {
  shell::Paths paths;
  const char* home = non_empty_env("HOME");
  if (home != nullptr) paths.home = home;
  const char* xdg = non_empty_env("XDG_DATA_HOME");
  if (xdg != nullptr && *xdg == '/') {
    paths.app_data = std::filesystem::path(xdg) / kAppIdentifier;
  } else if (home != nullptr) {
    paths.app_data = std::filesystem::path(home) / ".local/share" / kAppIdentifier;
  }
  if (!paths.app_data.empty()) paths.app_log = paths.app_data / "logs";
  return paths;
}

AppConfig build_config(int argc, char** argv) {
  AppConfig config;
  config.windows = shell::window_table();
  config.paths = resolve_paths();
  if (!config.paths.app_data.empty()) config.recording_roots.push_back(config.paths.app_data / "recordings");
  if (!config.paths.home.empty()) config.recording_roots.push_back(config.paths.home / ".quil" / "recordings");
  config.headless = has_flag(argc, argv, "--headless");
  config.http_bridge = config.headless || shell::http_bridge_requested(argc, argv);
  return config;
}

int run(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--version") {
    std::printf("quil %s\n", QUIL_VERSION);
    return 0;
  }
  diagnostics::install_panic_handler();
  crash_reporting::Guard crash_guard = crash_reporting::init();  // released when run returns
  std::optional<AppConfig> config = build_config_on_large_stack(argc, argv);
  if (!config) return kConfigFailedStatus;
  ::umask(077);  // everything the application writes is the user's alone
  // Without a data folder the set-up stops with its own message.
  std::optional<StoreLock> store_lock;
  if (!config->paths.app_data.empty()) {
    auto taken = take_store_lock(config->paths.app_data);
    if (!taken) return refuse_second_copy(*config, taken.error());
    store_lock = std::move(*taken);
  }
  return config->headless ? run_headless(*config) : run_desktop(*config, argc, argv);
}

}  // namespace quil::app
