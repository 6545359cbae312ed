#include "shell/core.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <unordered_map>
#include <thread>

#include <fmt/format.h>

#include "diagnostics/panic_hook.hpp"
#include "util/log.hpp"
#include "util/ordered_tasks.hpp"
#include "util/owned_threads.hpp"
#include "util/work_lane.hpp"

namespace quil::shell {

namespace {
// Long work waits on outside services, one meeting a task; a few at a time
// leave room for a new recording's run while start-up work is under way.
constexpr unsigned kLongWorkThreads = 4;
// Calls answered when done wait on outside services or on the user, so
// their threads mostly sleep; a hung service holds at most a few of them,
// and eight kinds of call stuck at once still leave threads to the rest.
constexpr unsigned kWaitingThreads = 32;
constexpr size_t kSameCallsAtOnce = 4;

}  // namespace

// Outside the anonymous namespace: App::Runtime holds one.
namespace lanes {

// Work of one name at most `limit` at a time on a lane; the rest wait in
// call order without holding a thread, so one command sent many times over
// (a cover per title shown, a crawl per click) leaves the lane's other
// threads to every other command.
class NamedQueues {
 public:
  NamedQueues(util::WorkLane& lane, size_t limit) : lane_(lane), limit_(limit) {}

  void submit(const std::string& name, std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      Queue& queue = queues_[name];
      if (queue.running >= limit_) {
        queue.waiting.push_back(std::move(task));
        return;
      }
      ++queue.running;
    }
    start(name, std::move(task));
  }

 private:
  struct Queue {
    size_t running = 0;
    std::deque<std::function<void()>> waiting;
  };

  // Runs task on the lane, then the next of its name. A closed lane drops
  // the task, and with it the name's turn: the application is ending.
  void start(const std::string& name, std::function<void()> task) {
    lane_.post([this, name, task = std::move(task)]() mutable {
      task();
      task = nullptr;  // its captures go before the next one starts
      finished(name);
    });
  }

  void finished(const std::string& name) {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      auto it = queues_.find(name);
      if (it == queues_.end()) return;
      if (it->second.waiting.empty()) {
        if (--it->second.running == 0) queues_.erase(it);
        return;
      }
      next = std::move(it->second.waiting.front());
      it->second.waiting.pop_front();
    }
    start(name, std::move(next));
  }

  util::WorkLane& lane_;
  const size_t limit_;
  std::mutex mutex_;
  std::unordered_map<std::string, Queue> queues_;
};

}  // namespace lanes

// ---------------------------------------------------------------------------
// Window table

const std::vector<WindowEntry>& window_table() {
  static const std::vector<WindowEntry> table = {
      {.label = "main", .page = "/index.html", .title = "Quil", .width = 1200, .height = 800,
       .min_size = std::pair{800, 600}, .visible = true, .decorations = true, .transparent = false,
       .always_on_top = false, .skip_taskbar = false, .resizable = true, .focused = true, .shadow = true},
      {.label = "floating-bar", .page = "/floating.html", .title = "", .width = 360, .height = 48,
       .visible = false, .decorations = false, .transparent = true, .always_on_top = true, .skip_taskbar = true,
       .resizable = false, .focused = false, .shadow = false},
      {.label = "tray-popup", .page = "/tray-popup.html", .title = "Quil tray", .width = 312, .height = 260,
       .visible = false, .decorations = false, .transparent = true, .always_on_top = false, .skip_taskbar = true,
       .resizable = false, .focused = true, .shadow = false},
      {.label = "recording-panel", .page = "/recording-panel.html", .title = "", .width = 132, .height = 48,
       .visible = false, .decorations = false, .transparent = true, .always_on_top = true, .skip_taskbar = true,
       .resizable = false, .focused = false, .shadow = false},
  };
  return table;
}

FakeWindow::FakeWindow(const WindowEntry& entry) : label_(entry.label) {
  state_.visible = entry.visible;
  state_.focused = entry.visible && entry.focused;
  state_.width = entry.width;
  state_.height = entry.height;
}

std::expected<void, std::string> FakeWindow::show() {
  std::lock_guard lock(mutex_);
  state_.visible = true;
  return {};
}
std::expected<void, std::string> FakeWindow::hide() {
  std::lock_guard lock(mutex_);
  state_.visible = false;
  state_.focused = false;
  return {};
}
std::expected<void, std::string> FakeWindow::set_focus() {
  std::lock_guard lock(mutex_);
  state_.focused = true;
  return {};
}
std::expected<void, std::string> FakeWindow::set_size(double width, double height) {
  std::lock_guard lock(mutex_);
  state_.width = width;
  state_.height = height;
  return {};
}
std::expected<void, std::string> FakeWindow::set_position(double x, double y) {
  std::lock_guard lock(mutex_);
  state_.x = x;
  state_.y = y;
  return {};
}
bool FakeWindow::is_visible() const {
  std::lock_guard lock(mutex_);
  return state_.visible;
}
std::expected<std::pair<double, double>, std::string> FakeWindow::outer_position() {
  std::lock_guard lock(mutex_);
  double scale = monitor_ ? monitor_->scale : 1;
  return std::pair{state_.x * scale, state_.y * scale};
}
std::expected<std::optional<Monitor>, std::string> FakeWindow::current_monitor() {
  std::lock_guard lock(mutex_);
  return monitor_;
}
std::expected<std::optional<Monitor>, std::string> FakeWindow::primary_monitor() {
  std::lock_guard lock(mutex_);
  return monitor_;
}
std::expected<void, std::string> FakeWindow::enable_hover_without_focus() {
  std::lock_guard lock(mutex_);
  state_.hover = true;
  return {};
}
FakeWindow::Snapshot FakeWindow::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}
void FakeWindow::set_monitor(std::optional<Monitor> monitor) {
  std::lock_guard lock(mutex_);
  monitor_ = monitor;
}

// ---------------------------------------------------------------------------
// Page permissions

namespace {

constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kPluginPrefix = "plugin:";

constexpr std::array<std::string_view, 12> kPagePluginCommands = {
    "plugin:dialog|message",
    "plugin:dialog|open",
    "plugin:dialog|save",
    "plugin:shell|open",
    "plugin:global-shortcut|register",
    "plugin:global-shortcut|unregister",
    "plugin:global-shortcut|unregister_all",
    "plugin:global-shortcut|is_registered",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|install",
    "plugin:updater|download_and_install",
};

}  // namespace

const std::vector<PagePermissions>& page_permissions() {
  static const std::vector<PagePermissions> table = {
      {.window = "main", .plugin_commands = kPagePluginCommands},
      {.window = "floating-bar", .plugin_commands = kPagePluginCommands},
      {.window = "tray-popup", .plugin_commands = kPagePluginCommands},
      {.window = "recording-panel", .plugin_commands = kPagePluginCommands},
  };
  return table;
}

bool page_may_call(std::string_view label, std::string_view cmd) {
  if (!cmd.starts_with(kPluginPrefix)) return true;
  for (const PagePermissions& entry : page_permissions()) {
    if (entry.window != label) continue;
    return std::find(entry.plugin_commands.begin(), entry.plugin_commands.end(), cmd) != entry.plugin_commands.end();
  }
  return false;
}

std::string not_allowed_text(std::string_view cmd) { return fmt::format("Command {} not allowed", cmd); }

// ---------------------------------------------------------------------------
// App

// Four lanes of workers, so no kind of work can take all the threads
// another kind needs: page commands answered at once; calls answered when
// done, which wait on outside services or on the user (a cover look-up, a
// card's post to Slack, a crawl's start); short background tasks (a
// notification, a tray update, a countdown's end); and long work that may
// wait minutes on an outside service (a meeting's pipeline run, notes
// written again at start-up). A page command answered at once is answered
// however many calls, background and long work are queued or stuck.
struct App::Runtime {
  // Counts one task as pending from its submission until it has run or was
  // dropped unrun (a closed lane): the token goes with the task's captures.
  struct Pending {
    explicit Pending(Runtime& runtime) : runtime(runtime) {}
    ~Pending() { runtime.finished_one(); }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    Runtime& runtime;
  };

  std::function<void()> tracked(std::function<void()> f) {
    {
      std::lock_guard lock(mutex);
      ++pending;
    }
    return [token = std::make_shared<Pending>(*this), f = std::move(f)] {
      try {
        f();
      } catch (...) {
        diagnostics::report_caught_panic(std::current_exception());
      }
    };
  }

  void finished_one() {
    std::lock_guard lock(mutex);
    if (--pending == 0) idle.notify_all();
  }

  // Waits for every pending task; until deadline when one is given.
  bool wait_idle(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex);
    auto done = [&] { return pending == 0; };
    if (!deadline) {
      idle.wait(lock, done);
      return true;
    }
    return idle.wait_until(lock, *deadline, done);
  }

  std::mutex mutex;
  std::condition_variable idle;
  size_t pending = 0;  // tasks and commands submitted, not yet run or dropped
  // Declared after the count they report to, so they go first.
  util::WorkLane commands{"quil-commands", std::max(2u, std::thread::hardware_concurrency())};
  util::WorkLane background{"quil-background", std::max(2u, std::thread::hardware_concurrency() / 2)};
  util::WorkLane long_work{"quil-long-work", kLongWorkThreads};
  // The queues before their lane: the lane's workers, joined when it goes,
  // hand the next call on through them to the last.
  lanes::NamedQueues waiting_calls{waiting, kSameCallsAtOnce};
  util::WorkLane waiting{"quil-waiting", kWaitingThreads};
  // Tasks on threads of their own (spawn_thread); joined here, after each
  // has ended its task.
  util::OwnedThreads own_threads;
  bool own_threads_closed = false;  // under mutex: quitting
  // Commands answered at once that run on the commands lane, in call order
  // where they touch the same thing.
  util::OrderedTasks ordered{[this](std::function<void()> f) { commands.post(std::move(f)); }};
};

App::App() : runtime_(std::make_unique<Runtime>()) {}

// Everything queued still runs before the states it may use go (they are
// destroyed after this body); what a state's destructor hands on then is
// dropped unrun.
App::~App() {
  runtime_->wait_idle(std::nullopt);
  runtime_->commands.close();
  runtime_->waiting.close();
  runtime_->background.close();
  runtime_->long_work.close();
}

namespace {

void send(const ReplyFn& reply, Reply answer) {
  try {
    reply(std::move(answer));
  } catch (...) {
    // A host whose page is gone cannot be answered; nothing else to do.
  }
}

bool allowed(const CallOrigin& origin, std::string_view cmd) {
  if (origin.application) return true;
  return page_may_call(origin.window.empty() ? kMainWindow : origin.window, cmd);
}

void run_handler(App& app, const Command& command, std::string_view cmd, const nlohmann::json& args,
                 const ReplyFn& reply) {
  Reply answer;
  try {
    // Handlers copy and print their arguments recursively.
    if (!util::json_depth_within(args)) {
      throw ArgError{
          fmt::format("invalid args for command `{}`: nested deeper than {} levels", cmd, util::kMaxJsonDepth)};
    }
    CallContext context(app, cmd, args, app.argument_recorder());
    answer = command.handler(context);
  } catch (const ArgError& e) {
    answer = std::unexpected(CommandError{e.kind, e.text});
  } catch (const std::exception& e) {
    diagnostics::report_caught_panic(std::current_exception());
    answer = std::unexpected(fmt::format("command {} failed unexpectedly: {}", cmd, e.what()));
  } catch (...) {
    diagnostics::report_caught_panic(std::current_exception());
    answer = std::unexpected(fmt::format("command {} failed unexpectedly", cmd));
  }
  send(reply, std::move(answer));
}

}  // namespace

bool App::dispatch(std::string_view cmd, nlohmann::json args, ReplyFn reply, CallOrigin origin) {
  const Command* command = commands_.find(cmd);
  if (command == nullptr) return false;
  if (!allowed(origin, cmd)) {
    send(reply, std::unexpected(CommandError{ErrorKind::NotPermitted, not_allowed_text(cmd)}));
    return true;
  }
  if (command->runs_on_main() && on_main_thread()) {
    run_handler(*this, *command, cmd, args, reply);
    return true;
  }
  // The table never changes after start-up, so the entry outlives the task.
  auto task = [this, command, name = std::string(cmd), args = std::move(args), reply = std::move(reply)] {
    run_handler(*this, *command, name, args, reply);
  };
  if (command->runs_on_main()) {
    post_main(std::move(task));
  } else if (command->kind == CommandKind::AtOnce) {
    runtime_->ordered.submit(command->touches, runtime_->tracked(std::move(task)));
  } else {
    runtime_->waiting_calls.submit(std::string(cmd), runtime_->tracked(std::move(task)));
  }
  return true;
}

void App::record_arguments(ArgumentRecorder* recorder) {
  argument_recorder_.store(recorder, std::memory_order_release);
}

ListenerId App::listen(std::string event, Listener listener) {
  std::lock_guard lock(event_mutex_);
  ListenerId id = next_listener_++;
  listeners_.emplace(std::move(event), std::pair{id, std::move(listener)});
  return id;
}

void App::unlisten(ListenerId id) {
  std::lock_guard lock(event_mutex_);
  std::erase_if(listeners_, [id](const auto& entry) { return entry.second.first == id; });
}

ListenerId App::add_page_sink(PageSink sink) {
  std::lock_guard lock(event_mutex_);
  ListenerId id = next_listener_++;
  sinks_.emplace(id, std::move(sink));
  return id;
}

void App::remove_page_sink(ListenerId id) {
  std::lock_guard lock(event_mutex_);
  sinks_.erase(id);
}

namespace {

void deliver(std::mutex& mutex, const std::multimap<std::string, std::pair<ListenerId, Listener>>& listeners,
             const std::map<ListenerId, PageSink>& sinks, const std::string& target, const std::string& event,
             const nlohmann::json& payload) {
  // Copy under the lock, call outside it: a listener may emit or listen.
  std::vector<Listener> to_call;
  std::vector<PageSink> to_sink;
  {
    std::lock_guard lock(mutex);
    auto [first, last] = listeners.equal_range(event);
    for (auto it = first; it != last; ++it) to_call.push_back(it->second.second);
    for (const auto& [id, sink] : sinks) to_sink.push_back(sink);
  }
  for (auto& listener : to_call) {
    try {
      listener(payload);
    } catch (...) {
    }
  }
  if (to_sink.empty()) return;
  std::string text = compact_json(payload);
  for (auto& sink : to_sink) {
    try {
      sink(target, event, text);
    } catch (...) {
    }
  }
}

}  // namespace

void App::emit(const std::string& event, const nlohmann::json& payload) {
  deliver(event_mutex_, listeners_, sinks_, "", event, payload);
}

void App::emit_to(const std::string& label, const std::string& event, const nlohmann::json& payload) {
  deliver(event_mutex_, listeners_, sinks_, label, event, payload);
}

void App::add_window(std::shared_ptr<Window> window) {
  std::lock_guard lock(window_mutex_);
  windows_.push_back(std::move(window));
}

std::shared_ptr<Window> App::window(std::string_view label) const {
  std::lock_guard lock(window_mutex_);
  for (const auto& w : windows_) {
    if (w->label() == label) return w;
  }
  return nullptr;
}

std::vector<std::string> App::window_labels() const {
  std::lock_guard lock(window_mutex_);
  std::vector<std::string> out;
  for (const auto& w : windows_) out.push_back(w->label());
  return out;
}

void App::set_main_executor(std::function<void(std::function<void()>)> post, std::thread::id main_thread) {
  std::lock_guard lock(exec_mutex_);
  post_main_ = post ? std::make_shared<const std::function<void(std::function<void()>)>>(std::move(post)) : nullptr;
  main_thread_ = main_thread;
}

void App::post_main(std::function<void()> f) {
  auto post = main_executor();
  if (post) {
    (*post)(std::move(f));
  } else {
    f();  // no host loop yet (start-up, tests): run in place
  }
}

std::shared_ptr<const std::function<void(std::function<void()>)>> App::main_executor() const {
  std::lock_guard lock(exec_mutex_);
  return post_main_;
}

bool App::on_main_thread() const {
  std::lock_guard lock(exec_mutex_);
  return !post_main_ || std::this_thread::get_id() == main_thread_;
}

void App::run_on_main(const std::function<void()>& f) {
  auto post = main_executor();
  if (!post || on_main_thread()) {
    f();
    return;
  }
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  (*post)([&] {
    try {
      f();
    } catch (...) {
    }
    std::lock_guard lock(mutex);
    done = true;
    done_cv.notify_one();
  });
  std::unique_lock lock(mutex);
  done_cv.wait(lock, [&] { return done; });
}

void App::spawn(std::function<void()> f) { runtime_->background.post(runtime_->tracked(std::move(f))); }

void App::spawn_long(std::function<void()> f) { runtime_->long_work.post(runtime_->tracked(std::move(f))); }

void App::spawn_waiting(const std::string& name, std::function<void()> f) {
  runtime_->waiting_calls.submit(name, runtime_->tracked(std::move(f)));
}

void App::spawn_thread(util::ThreadName name, std::function<void()> f) {
  {
    std::lock_guard lock(runtime_->mutex);
    if (runtime_->own_threads_closed) return;
  }
  auto task = std::make_shared<std::function<void()>>(runtime_->tracked(std::move(f)));
  auto started = runtime_->own_threads.start(name, [task](std::stop_token) { (*task)(); });
  // The system refused a thread: the task waits its turn on the long-work
  // lane rather than being lost.
  if (!started) runtime_->long_work.post([task] { (*task)(); });
}

void App::wait_idle() { runtime_->wait_idle(std::nullopt); }

bool App::quit_within(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(runtime_->mutex);
    runtime_->own_threads_closed = true;
  }
  runtime_->background.close();
  runtime_->long_work.close();
  return runtime_->wait_idle(deadline);
}

size_t App::pending_tasks() const {
  std::lock_guard lock(runtime_->mutex);
  return runtime_->pending;
}

void App::set_exit_handler(std::function<void()> handler) {
  std::lock_guard lock(exec_mutex_);
  exit_handler_ = handler ? std::make_shared<const std::function<void()>>(std::move(handler)) : nullptr;
}

void App::request_exit() {
  std::shared_ptr<const std::function<void()>> handler;
  {
    std::lock_guard lock(exec_mutex_);
    handler = exit_handler_;
  }
  if (handler) (*handler)();
}

// ---------------------------------------------------------------------------
// Headless main loop

void run_main_loop(App& app, std::function<void()> on_started) {
  struct Loop {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    bool stop = false;
    bool finished = false;  // the loop has returned: work runs where it is posted
  };
  auto loop = std::make_shared<Loop>();
  if (on_started) loop->queue.push_back(std::move(on_started));
  app.set_main_executor(
      [loop](std::function<void()> f) {
        {
          std::lock_guard lock(loop->mutex);
          if (!loop->finished) {
            loop->queue.push_back(std::move(f));
            loop->cv.notify_one();
            return;
          }
        }
        f();
      },
      std::this_thread::get_id());
  app.set_exit_handler([loop] {
    std::lock_guard lock(loop->mutex);
    loop->stop = true;
    loop->cv.notify_one();
  });
  for (;;) {
    std::function<void()> next;
    {
      std::unique_lock lock(loop->mutex);
      loop->cv.wait(lock, [&] { return loop->stop || !loop->queue.empty(); });
      if (loop->queue.empty()) {  // stop requested and nothing left
        loop->finished = true;
        break;
      }
      next = std::move(loop->queue.front());
      loop->queue.pop_front();
    }
    try {
      next();
    } catch (...) {
      diagnostics::report_caught_panic(std::current_exception());
    }
  }
  // Work posted after the loop ended runs in place.
  app.set_main_executor({}, std::thread::id{});
}

}  // namespace quil::shell
