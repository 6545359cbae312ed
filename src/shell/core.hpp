// The window shell's core, independent of any toolkit: the command table,
// the managed-state registry, the event bus, the window registry, the
// main-thread executor and the task runtime, reached through one App handle.
//
// Two hosts sit on it (GtkHost, the product; HttpBridge, for tests and
// automation). A host delivers page calls to App::dispatch and forwards the
// events that reach its page sink to the pages.
//
// Threads: the "main thread" is the thread that runs the host's event loop
// (GTK's, or the headless loop of run_main_loop). Only window commands
// answered at once run there; every other command runs on the task
// runtime's command workers (see App::dispatch), which background work
// never uses.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/command.hpp"
#include "command/events.hpp"
#include "util/json.hpp"
#include "util/thread_name.hpp"

namespace quil::shell {

class App;

// ---------------------------------------------------------------------------
// Windows

struct Monitor {
  double width = 0;   // physical pixels
  double height = 0;  // physical pixels
  double scale = 1;   // physical pixels per logical pixel
  double x = 0, y = 0;  // its origin on the desktop, physical pixels
};

// One of the application's windows. Operations are asked from any thread;
// hosts carry them out on the main thread. Errors are display texts.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual std::expected<void, std::string> show() = 0;
  virtual std::expected<void, std::string> hide() = 0;
  virtual std::expected<void, std::string> set_focus() = 0;
  virtual std::expected<void, std::string> set_size(double width, double height) = 0;        // logical
  virtual std::expected<void, std::string> set_position(double x, double y) = 0;             // logical
  virtual bool is_visible() const = 0;
  // The top-left corner of the window's frame, in physical pixels.
  virtual std::expected<std::pair<double, double>, std::string> outer_position() = 0;
  // The monitor the window is on; nullopt when the host reports none.
  virtual std::expected<std::optional<Monitor>, std::string> current_monitor() = 0;
  virtual std::expected<std::optional<Monitor>, std::string> primary_monitor() = 0;
  // Lets a window that never takes focus still receive pointer motion.
  virtual std::expected<void, std::string> enable_hover_without_focus() = 0;
  // Lets the user move the window with the pointer from where it is now
  // (the button held on a frameless window's grip), as a title bar would.
  virtual std::expected<void, std::string> begin_move_drag() {
    return std::unexpected(std::string("moving a window by dragging is not supported here"));
  }
};

// The four windows, created in this order before the set-up runs.
struct WindowEntry {
  std::string label;
  std::string page;  // asset path, e.g. "/index.html"
  std::string title;
  int width = 0, height = 0;
  std::optional<std::pair<int, int>> min_size;
  bool visible = false, decorations = true, transparent = false, always_on_top = false, skip_taskbar = false,
       resizable = true, focused = false, shadow = true;
};
const std::vector<WindowEntry>& window_table();

// A window without a display, for `quil --headless` and tests: it records
// what was asked of it. Its monitor is 1920x1080 at scale 1 unless set.
class FakeWindow : public Window {
 public:
  explicit FakeWindow(const WindowEntry& entry);
  const std::string& label() const override { return label_; }
  std::expected<void, std::string> show() override;
  std::expected<void, std::string> hide() override;
  std::expected<void, std::string> set_focus() override;
  std::expected<void, std::string> set_size(double width, double height) override;
  std::expected<void, std::string> set_position(double x, double y) override;
  bool is_visible() const override;
  // The logical position set last, times the monitor's scale.
  std::expected<std::pair<double, double>, std::string> outer_position() override;
  std::expected<std::optional<Monitor>, std::string> current_monitor() override;
  std::expected<std::optional<Monitor>, std::string> primary_monitor() override;
  std::expected<void, std::string> enable_hover_without_focus() override;

  struct Snapshot {
    bool visible = false, focused = false, hover = false;
    double width = 0, height = 0, x = 0, y = 0;
  };
  Snapshot snapshot() const;
  void set_monitor(std::optional<Monitor> monitor);

 private:
  std::string label_;
  mutable std::mutex mutex_;
  Snapshot state_;
  std::optional<Monitor> monitor_ = Monitor{1920, 1080, 1};
};

// ---------------------------------------------------------------------------
// Commands: the contract lives in command/command.hpp; the shell's own code
// names its parts as before.

using quil::ArgError;
using quil::ArgumentRecorder;
using quil::CallContext;
using quil::Command;
using quil::CommandKind;
using quil::CommandTable;
using quil::Handler;
using quil::Reply;
using quil::ReplyFn;
using quil::unknown_command_text;
using quil::unknown_command_error;

// ---------------------------------------------------------------------------
// Page permissions

// Which plug-in commands ("plugin:<plug-in>|<command>") the page of one
// window may call, by window label. Today every window has the same set:
// dialog message, open and save; shell open; global-shortcut register,
// unregister, unregister_all and is_registered; updater check, download,
// install and download_and_install. The shell's core facilities (windows,
// events, paths) reach the pages through the application's own commands and
// the event stream, which are not restricted, so they need no entry here.
struct PagePermissions {
  std::string_view window;                        // the window's label
  std::span<const std::string_view> plugin_commands;  // exact names
};
const std::vector<PagePermissions>& page_permissions();

// Whether a page in window `label` may call cmd: any command that is not a
// plug-in command, and the plug-in commands its window's entry lists. A
// label without an entry may call no plug-in command.
bool page_may_call(std::string_view label, std::string_view cmd);

// The text a call its window may not make is rejected with:
// "Command <cmd> not allowed".
std::string not_allowed_text(std::string_view cmd);

// Who made a call. A page names its window's label; a call that names none
// (a host that does not tell) counts as the main window's. The
// application's own code (the shell, the tray menu) is never restricted.
struct CallOrigin {
  std::string_view window;  // empty: "main"
  bool application = false;

  static CallOrigin page(std::string_view label) { return {label, false}; }
  static CallOrigin from_application() { return {{}, true}; }
};

// ---------------------------------------------------------------------------
// Events

using Listener = std::function<void(const nlohmann::json& payload)>;
using ListenerId = uint64_t;

// Receives every emitted event for the pages: the target window label
// (empty for all windows), the event name and the payload as JSON text.
using PageSink = std::function<void(const std::string& target, const std::string& event, const std::string& payload)>;

// ---------------------------------------------------------------------------
// The application handle

using Paths = AppPaths;

class App final : public CommandHost, public EventSink {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // -- managed state: one value per type, registered once, lives until exit.
  template <class T>
  T& manage(std::shared_ptr<T> value) {
    return states_.manage(std::move(value));
  }
  template <class T, class... Args>
  T& manage_new(Args&&... args) {
    return manage(std::make_shared<T>(std::forward<Args>(args)...));
  }
  template <class T>
  T* try_state() const {
    return states_.find<T>();
  }
  StateRegistry& states() override { return states_; }

  // -- commands
  CommandTable& commands() { return commands_; }
  const CommandTable& commands() const { return commands_; }
  // Serves one call: false when the name is unknown (the caller rejects it
  // with unknown_command_text). Otherwise the reply is called exactly once:
  // with not_allowed_text before dispatch returns when the caller's window
  // may not make the call (page_may_call). Else where the command runs
  // (Command::runs_on_main): a window command answered at once runs on the
  // main thread, in place and answered before dispatch returns when called
  // there, else posted there; every other command runs on the task runtime
  // and is answered from there, those answered at once in call order among
  // the ones that touch what they touch (Touches). Any thread may call.
  bool dispatch(std::string_view cmd, nlohmann::json args, ReplyFn reply, CallOrigin origin = {});
  // Tells recorder of every argument the calls dispatched from now on read
  // (null, the default: no recording). recorder must outlive those calls.
  // For tests; any thread.
  void record_arguments(ArgumentRecorder* recorder);
  ArgumentRecorder* argument_recorder() const { return argument_recorder_.load(std::memory_order_acquire); }

  // -- events. Listener failures are ignored; emitting never fails.
  ListenerId listen(std::string event, Listener listener);
  void unlisten(ListenerId id);
  void emit(const std::string& event, const nlohmann::json& payload) override;
  void emit_to(const std::string& label, const std::string& event, const nlohmann::json& payload);
  ListenerId add_page_sink(PageSink sink);
  void remove_page_sink(ListenerId id);

  // -- windows (owned by the host)
  void add_window(std::shared_ptr<Window> window);
  std::shared_ptr<Window> window(std::string_view label) const;
  std::vector<std::string> window_labels() const;

  // -- threads
  // The main-thread executor, installed by the host. post() queues f to run
  // on the main thread; run_on_main() runs it there and waits (at once when
  // already on the main thread).
  void set_main_executor(std::function<void(std::function<void()>)> post, std::thread::id main_thread);
  void post_main(std::function<void()> f);
  void run_on_main(const std::function<void()>& f);
  bool on_main_thread() const;
  // The task runtime has four lanes of its own threads: page commands
  // answered at once, calls answered when done (they wait on outside
  // services), short background tasks and long work, so nothing that waits
  // keeps a page waiting for the answer to a cheap command.
  //
  // Runs f in the background, detached: short work (a notification, a
  // tray update, a countdown's end). An exception escaping f is recorded as
  // a caught fatal error and the runtime goes on.
  void spawn(std::function<void()> f);
  // The same for work that may wait minutes on an outside service (a
  // meeting's pipeline run, notes written again); a few run at a time and
  // the rest wait their turn.
  void spawn_long(std::function<void()> f);
  // Work a page call started that waits on outside services and reports by
  // events (a run over past meetings): on the lane of the calls answered
  // when done, at most a few of one name at a time, the rest in call order.
  void spawn_waiting(const std::string& name, std::function<void()> f) override;
  // The same on a thread of its own named name, started at once: work that
  // may wait on a service for its whole time budget and must never wait for
  // a free worker, nor keep one from others (a finished meeting's
  // follow-up steps). Counted like the lanes' tasks (wait_idle and
  // quit_within wait for it); after quit_within it is dropped unrun.
  void spawn_thread(util::ThreadName name, std::function<void()> f);
  // Waits until every spawned task and every command on the task runtime,
  // queued or running, has finished (tests, shutdown).
  void wait_idle();
  // Quitting: drops the background and long work still queued (never
  // started, so nothing of it is half done), refuses more, and waits until
  // deadline for what is running; whether everything ended.
  bool quit_within(std::chrono::steady_clock::time_point deadline);
  // Tasks and commands submitted and not yet run or dropped.
  size_t pending_tasks() const;

  // -- paths and quitting
  Paths& paths() { return paths_; }
  const Paths& paths() const override { return paths_; }
  App& app_handle() override { return *this; }
  EventSink& events() override { return *this; }
  // Asks the host's loop to end; the host installs the way to do that.
  void set_exit_handler(std::function<void()> handler);
  void request_exit();

 private:
  struct Runtime;
  CommandTable commands_;
  std::atomic<ArgumentRecorder*> argument_recorder_{nullptr};

  mutable std::mutex event_mutex_;
  ListenerId next_listener_ = 1;
  std::multimap<std::string, std::pair<ListenerId, Listener>> listeners_;
  std::map<ListenerId, PageSink> sinks_;

  mutable std::mutex window_mutex_;
  std::vector<std::shared_ptr<Window>> windows_;

  // Installed by the host's thread while others may already post: shared,
  // immutable once made, swapped under exec_mutex_.
  std::shared_ptr<const std::function<void(std::function<void()>)>> main_executor() const;
  mutable std::mutex exec_mutex_;
  std::shared_ptr<const std::function<void(std::function<void()>)>> post_main_;
  std::thread::id main_thread_;
  std::shared_ptr<const std::function<void()>> exit_handler_;
  std::unique_ptr<Runtime> runtime_;
  Paths paths_;

  // Declared last, so the managed states go first at exit, while the event
  // bus, the windows and the executor they may still use are alive.
  StateRegistry states_;
};

// A plain main loop for hosts without a toolkit: installs itself as the
// app's main executor and exit handler on the calling thread, runs
// on_started (when given) as its first work, then runs posted work in order
// until request_exit() and the queue is empty. Work posted once it has
// returned runs in place on the posting thread.
void run_main_loop(App& app, std::function<void()> on_started = {});

}  // namespace quil::shell
