// The window shell's core, independent of any toolkit: the command table,
// the managed-state registry, the event bus, the window registry, the
// main-thread executor and the task runtime, reached through one App handle.
//
// Two hosts sit on it (GtkHost, the product; HttpBridge, for tests and
// automation). A host delivers page calls to Core::dispatch and forwards the
// events that reach its page sink to the pages.
//
// Threads: the "main thread" is the thread that runs the host's event loop
// (GTK's, or the headless loop of run_main_loop). Commands answered at once
// run there; commands answered when done run on the task runtime's workers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <thread>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace quil::shell {

class App;

// ---------------------------------------------------------------------------
// Windows

struct Monitor {
  double width = 0;   // physical pixels
  double height = 0;  // physical pixels
  double scale = 1;   // physical pixels per logical pixel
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
  // The monitor the window is on; nullopt when the host reports none.
  virtual std::expected<std::optional<Monitor>, std::string> current_monitor() = 0;
  virtual std::expected<std::optional<Monitor>, std::string> primary_monitor() = 0;
  // Lets a window that never takes focus still receive pointer motion.
  virtual std::expected<void, std::string> enable_hover_without_focus() = 0;
};

// The four windows, created in this order before the set-up runs.
struct WindowSpec {
  std::string label;
  std::string page;  // asset path, e.g. "/index.html"
  std::string title;
  int width = 0, height = 0;
  std::optional<std::pair<int, int>> min_size;
  bool visible = false, decorations = true, transparent = false, always_on_top = false, skip_taskbar = false,
       resizable = true, focused = false, shadow = true;
};
const std::vector<WindowSpec>& window_table();

// A window without a display, for `quil --headless` and tests: it records
// what was asked of it. Its monitor is 1920x1080 at scale 1 unless set.
class FakeWindow : public Window {
 public:
  explicit FakeWindow(const WindowSpec& entry);
  const std::string& label() const override { return label_; }
  std::expected<void, std::string> show() override;
  std::expected<void, std::string> hide() override;
  std::expected<void, std::string> set_focus() override;
  std::expected<void, std::string> set_size(double width, double height) override;
  std::expected<void, std::string> set_position(double x, double y) override;
  bool is_visible() const override;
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
// Commands

// Thrown by CallContext's decoders; the dispatcher answers its text as the
// rejection. Never escapes the dispatcher.
struct ArgError {
  std::string text;
};

// What a handler sees of one call.
class CallContext {
 public:
  // Keeps references: args (and cmd's text) must outlive the context.
  CallContext(App& app, std::string_view cmd, const nlohmann::json& args) : app_(app), cmd_(cmd), args_(args) {}
  CallContext(App& app, std::string_view cmd, nlohmann::json&& args) = delete;

  App& app() const { return app_; }
  std::string_view command() const { return cmd_; }
  const nlohmann::json& args() const { return args_; }

  // A required argument. Absent: "invalid args `<key>` for command `<cmd>`:
  // command <cmd> missing required key <key>". Wrong shape (null included,
  // for a type that is not optional): "invalid args `<key>` for command
  // `<cmd>`: <decoder's message>", e.g. "invalid type: null, expected a
  // string". T may be std::optional<U>: absent or null gives nullopt.
  // Plain types (text, boolean, integers with their range, numbers), lists
  // of them (std::vector) and nlohmann::json decode here; any other T is read
  // with nlohmann's from_json and reports its message.
  template <class T>
  T arg(std::string_view key) const;

  // A required argument read by a decoder of its own, for records whose
  // subsystem defines the reading and its error texts:
  // decode(const nlohmann::json&) -> std::expected<T, std::string>. Absent
  // is reported as by arg(); the decoder's error becomes the wrong-shape text.
  template <class Decode>
  auto arg_with(std::string_view key, Decode decode) const {
    const nlohmann::json* value = find(key);
    if (value == nullptr) fail_missing(key);
    auto decoded = decode(*value);
    if (!decoded) fail_shape(key, decoded.error());
    return std::move(*decoded);
  }

  // Several arguments decoded strictly left to right, so the first missing
  // key is the one reported: auto [a, b] = c.args<std::string, int64_t>("a", "b").
  template <class... T, class... K>
  std::tuple<T...> args(K... keys) const {
    return std::tuple<T...>{arg<T>(keys)...};  // braced list: evaluated in order
  }

  // A managed state. Missing: "state not managed for field `<param>` on
  // command `<cmd>`. You must call `.manage()` before using this command".
  template <class T>
  T& state(std::string_view param = "state") const;

 private:
  [[noreturn]] void fail_missing(std::string_view key) const;
  [[noreturn]] void fail_shape(std::string_view key, std::string_view message) const;
  [[noreturn]] void fail_state(std::string_view param) const;
  const nlohmann::json* find(std::string_view key) const;

  App& app_;
  std::string_view cmd_;
  const nlohmann::json& args_;
};

enum class CommandKind { AtOnce, WhenDone };

using Handler = std::function<CommandResult(CallContext&)>;

struct Command {
  CommandKind kind;
  Handler handler;
};

// Exact-name table. Filled before the first call; read-only afterwards.
class CommandTable {
 public:
  // Adds a command; a name added twice is a programming error (throws).
  void at_once(std::string name, Handler handler) { add(std::move(name), CommandKind::AtOnce, std::move(handler)); }
  void when_done(std::string name, Handler handler) {
    add(std::move(name), CommandKind::WhenDone, std::move(handler));
  }
  void add(std::string name, CommandKind kind, Handler handler);
  // Byte-for-byte lookup; allocates nothing.
  const Command* find(std::string_view name) const;
  std::vector<std::string> names() const;
  size_t size() const { return table_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Command, Hash, std::equal_to<>> table_;
};

// One answer to a page call: the JSON result, or the rejection text.
using Reply = std::expected<OrderedJson, std::string>;
using ReplyFn = std::function<void(Reply)>;

// The text a host rejects an unknown command with.
std::string unknown_command_text(std::string_view cmd);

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

struct Paths {
  std::filesystem::path app_data;  // $XDG_DATA_HOME/com.quil.desktop
  std::filesystem::path app_log;   // app_data/logs
  std::filesystem::path home;      // $HOME
};

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // -- managed state: one value per type, registered once, lives until exit.
  template <class T>
  T& manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    auto [it, inserted] = states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(value));
    return *static_cast<T*>(it->second.get());
  }
  template <class T, class... Args>
  T& manage_new(Args&&... args) {
    return manage(std::make_shared<T>(std::forward<Args>(args)...));
  }
  template <class T>
  T* try_state() const {
    std::lock_guard lock(state_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // -- commands
  CommandTable& commands() { return commands_; }
  const CommandTable& commands() const { return commands_; }
  // Serves one call: false when the name is unknown (the caller rejects it
  // with unknown_command_text). Otherwise the reply is called exactly once:
  // with not_allowed_text before dispatch returns when the caller's window
  // may not make the call (page_may_call); else before dispatch returns for
  // a command answered at once (run on the calling thread, which must be
  // the main thread), later from a worker for one answered when done.
  bool dispatch(std::string_view cmd, nlohmann::json args, ReplyFn reply, CallOrigin origin = {});

  // -- events. Listener failures are ignored; emitting never fails.
  ListenerId listen(std::string event, Listener listener);
  void unlisten(ListenerId id);
  void emit(const std::string& event, const nlohmann::json& payload);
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
  // Runs f on the task runtime, detached. An exception escaping f is
  // recorded as a caught fatal error and the runtime goes on.
  void spawn(std::function<void()> f);
  // Waits until every spawned task has finished (tests, shutdown).
  void wait_idle();

  // -- paths and quitting
  Paths& paths() { return paths_; }
  const Paths& paths() const { return paths_; }
  // Asks the host's loop to end; the host installs the way to do that.
  void set_exit_handler(std::function<void()> handler);
  void request_exit();

 private:
  struct Runtime;
  CommandTable commands_;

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
  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// A plain main loop for hosts without a toolkit: installs itself as the
// app's main executor and exit handler on the calling thread, runs
// on_started (when given) as its first work, then runs posted work in order
// until request_exit() and the queue is empty. Work posted once it has
// returned runs in place on the posting thread.
void run_main_loop(App& app, std::function<void()> on_started = {});

// ---------------------------------------------------------------------------
// Template definitions

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
  using type = T;
};
// Each answers the decoded value or the decoder's message, e.g.
// "invalid type: string \"x\", expected an integer".
std::expected<std::string, std::string> decode_string(const nlohmann::json& value);
std::expected<bool, std::string> decode_bool(const nlohmann::json& value);
std::expected<int64_t, std::string> decode_signed(const nlohmann::json& value, int64_t min, int64_t max);
std::expected<uint64_t, std::string> decode_unsigned(const nlohmann::json& value, uint64_t max);
std::expected<double, std::string> decode_double(const nlohmann::json& value);
// "invalid type: <value>, expected a sequence".
std::string expected_sequence(const nlohmann::json& value);
// nlohmann's exception text without its "[json.exception...] " prefix.
std::string json_error_text(const nlohmann::json::exception& e);

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {
  using type = T;
};

// The value decoded as T, or the decoder's message.
template <class T>
std::expected<T, std::string> decode(const nlohmann::json& value) {
  if constexpr (is_optional<T>::value) {
    if (value.is_null()) return T(std::nullopt);
    auto inner = decode<typename is_optional<T>::type>(value);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return T(std::move(*inner));
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return value;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return decode_string(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return decode_bool(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    auto v = decode_signed(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<T>(*v);
  } else if constexpr (std::is_integral_v<T>) {
    auto v = decode_unsigned(value, std::numeric_limits<T>::max());
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<T>(*v);
  } else if constexpr (std::is_floating_point_v<T>) {
    auto v = decode_double(value);
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<T>(*v);
  } else if constexpr (is_vector<T>::value) {
    if (!value.is_array()) return std::unexpected(expected_sequence(value));
    T out;
    out.reserve(value.size());
    for (const auto& element : value) {
      auto item = decode<typename is_vector<T>::type>(element);
      if (!item) return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  } else {
    try {
      return value.get<T>();
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(json_error_text(e));
    }
  }
}
}  // namespace detail

template <class T>
T CallContext::arg(std::string_view key) const {
  const nlohmann::json* value = find(key);
  if constexpr (detail::is_optional<T>::value) {
    if (value == nullptr || value->is_null()) return std::nullopt;
  } else {
    if (value == nullptr) fail_missing(key);
  }
  auto decoded = detail::decode<T>(*value);
  if (!decoded) fail_shape(key, decoded.error());
  return std::move(*decoded);
}

template <class T>
T& CallContext::state(std::string_view param) const {
  T* value = app_.try_state<T>();
  if (value == nullptr) fail_state(param);
  return *value;
}

}  // namespace quil::shell
