// The command contract: what a module needs to offer page commands. A
// module's commands.cpp includes this header, and command/events.hpp when
// its handlers report progress by events (CallContext::events()); the
// module's descriptor lists the function that fills the table
// (module/module.hpp, Module::commands):
//
//   void register_commands(CommandTable& table) {
//     table.at_once("get_meeting", kStore, [](CallContext& c) {
//       auto& state = c.state<db::DbState>();
//       return meetings::cmd::get_meeting(state, c.arg<std::string>("meetingId"));
//     });
//   }
//
// Where a command runs follows from how it answers (CommandKind) and what
// it touches (Touches), on the lanes of the window shell (shell/core.hpp):
// window work answered at once runs on the windows' main thread; any other
// command answered at once runs on the task runtime's command workers, in
// call order with the earlier ones that touch what it touches; a command
// answered when done runs on the lane of calls that wait on outside
// services or the user, a few of one name at a time. So no call holds up
// the pages' windows, and no slow call holds up a cheap one. Window
// commands are the shell's and the tray's: only they and the app sit on
// or above the shell's layer and may include shell/core.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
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
}

namespace quil {
class EventSink;
}

namespace quil {

// ---------------------------------------------------------------------------
// What the application lends every call

struct AppPaths {
  std::filesystem::path app_data;  // $XDG_DATA_HOME/com.quil.desktop
  std::filesystem::path app_log;   // app_data/logs
  std::filesystem::path home;      // $HOME
};

// Managed state: one value per type, registered once at start-up, living
// until exit. Thread-safe.
class StateRegistry {
 public:
  StateRegistry() = default;
  StateRegistry(const StateRegistry&) = delete;
  StateRegistry& operator=(const StateRegistry&) = delete;
  // Ends the states one at a time, the newest first, each outside the lock:
  // a state whose own thread still looks others up while it stops (the
  // tray's) finds those registered before it, which it may use, in place.
  ~StateRegistry();

  // Registers value as the state of type T; when T has one already, that
  // one stays and is returned.
  template <class T>
  T& manage(std::shared_ptr<T> value) {
    return *static_cast<T*>(add(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))));
  }
  // The state of type T, or null.
  template <class T>
  T* find() const {
    return static_cast<T*>(find(std::type_index(typeid(T))));
  }

 private:
  void* add(std::type_index type, std::shared_ptr<void> value);
  void* find(std::type_index type) const;

  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::vector<std::type_index> order_;  // registration order
};

// The application as a call sees it. shell::App is the one in the program;
// it outlives every call.
class CommandHost {
 public:
  virtual StateRegistry& states() = 0;
  virtual const AppPaths& paths() const = 0;
  // Where a command body sends events to the pages (command/events.hpp).
  virtual EventSink& events() = 0;
  // The whole application handle, for the few handlers that touch windows
  // (they include shell/core.hpp).
  virtual shell::App& app_handle() = 0;
  // Runs f on the lane of calls that wait on outside services, at most a
  // few of one name at a time and the rest in call order: for work a call
  // starts, answering at once, and reports by events.
  virtual void spawn_waiting(const std::string& name, std::function<void()> f) = 0;

 protected:
  ~CommandHost() = default;
};

// ---------------------------------------------------------------------------
// Recording what calls read

// One argument a call read: its key, the C++ type it is decoded into
// ("string", "bool", "int64_t", "vector<string>", "json" for any JSON value,
// a module's record such as "security::SecurityPolicy"), whether the call
// can do without it, and whether the command's own decoder read it
// (CallContext::arg_with).
struct ArgumentRead {
  std::string_view command;
  std::string_view key;
  std::string type;
  bool required = true;
  bool own_decoder = false;
};

// Receives each argument read, before it is decoded, of the calls an
// application records (shell::App::record_arguments): how the command
// reference learns every command's arguments from its tests. Called on the
// threads the calls run on; must be thread-safe.
class ArgumentRecorder {
 public:
  virtual void read(const ArgumentRead& read) = 0;

 protected:
  ~ArgumentRecorder() = default;
};

namespace detail {
// T's name as ArgumentRead gives it; defined below, with the decoders.
template <class T>
std::string type_name();
}  // namespace detail

// ---------------------------------------------------------------------------
// One call

// Thrown by CallContext's decoders; the dispatcher answers its text as the
// rejection, of its kind: InvalidInput for an argument, NotConfigured for a
// state the application holds only once it is set up (the model runtime
// exists only with a model key). Never escapes the dispatcher.
struct ArgError {
  std::string text;
  ErrorKind kind = ErrorKind::InvalidInput;
};

// What a handler sees of one call. Used on the thread the call runs on.
class CallContext {
 public:
  // Keeps references: args (and cmd's text) must outlive the context. A
  // recorder, when given, hears of every argument the call reads; without
  // one a read costs one test of a pointer more.
  CallContext(CommandHost& host, std::string_view cmd, const nlohmann::json& args,
              ArgumentRecorder* recorder = nullptr)
      : host_(host), cmd_(cmd), args_(args), recorder_(recorder) {}
  CallContext(CommandHost& host, std::string_view cmd, nlohmann::json&& args, ArgumentRecorder* recorder = nullptr) =
      delete;

  std::string_view command() const { return cmd_; }
  const nlohmann::json& args() const { return args_; }
  const AppPaths& paths() const { return host_.paths(); }
  shell::App& app() const { return host_.app_handle(); }
  EventSink& events() const { return host_.events(); }
  // See CommandHost::spawn_waiting.
  void spawn_waiting(const std::string& name, std::function<void()> f) const {
    host_.spawn_waiting(name, std::move(f));
  }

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
    if (recorder_ != nullptr) {
      using Value = std::remove_cvref_t<decltype(*decode(std::declval<const nlohmann::json&>()))>;
      record(key, detail::type_name<Value>(), true, true);
    }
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
  T& state(std::string_view param = "state") const {
    T* value = host_.states().find<T>();
    if (value == nullptr) fail_state(param);
    return *value;
  }
  // A state the command can do without; null when not managed.
  template <class T>
  T* try_state() const {
    return host_.states().find<T>();
  }

 private:
  [[noreturn]] void fail_missing(std::string_view key) const;
  [[noreturn]] void fail_shape(std::string_view key, std::string_view message) const;
  [[noreturn]] void fail_state(std::string_view param) const;
  const nlohmann::json* find(std::string_view key) const;
  void record(std::string_view key, std::string type, bool required, bool own_decoder) const;

  CommandHost& host_;
  std::string_view cmd_;
  const nlohmann::json& args_;
  ArgumentRecorder* recorder_;
};

// ---------------------------------------------------------------------------
// The table

// How a command answers. AtOnce: its effects land in call order among the
// commands answered at once that touch what it touches (see Touches).
// WhenDone: it runs by itself on the task runtime, beside any other call,
// for long work and work that waits on the user.
enum class CommandKind { AtOnce, WhenDone };

// What a command's work touches; a mask. It decides where the command runs
// and which commands wait for which:
// - kWindows (the application's windows, the floating bar, the desktop the
//   user sees): a command answered at once runs on the main thread, in call
//   order with the other window commands. It may touch nothing else.
// - anything else runs on the task runtime. A command answered at once
//   starts only once every earlier command answered at once that shares a
//   bit with it has finished; commands sharing nothing run side by side, so
//   a slow secret store holds up no read of the store.
// - kNothing: changes nothing (plain computation, a read of what no
//   command changes); runs on the task runtime at once.
using Touches = uint32_t;
inline constexpr Touches kNothing = 0;
inline constexpr Touches kWindows = 1u << 0;
inline constexpr Touches kStore = 1u << 1;    // the shared store connection (db::DbState)
inline constexpr Touches kSecrets = 1u << 2;  // the secret store and the field key
inline constexpr Touches kFiles = 1u << 3;    // files under the data folders and the user's settings folders
// The audit log, whose order of rows is an effect of its own: every command
// that adds rows to it or reads them, even one that touches the store only
// for that (set_api_key).
inline constexpr Touches kAudit = 1u << 4;
// The transcript searches' own connection (library::SearchConnections):
// searches wait for each other, never for the shared store's commands.
inline constexpr Touches kSearch = 1u << 5;
// The process's live state held in memory and nowhere else: the dictation
// settings and switches, the shortcut pause, the voice activity
// orchestrator, the virtual microphone and the watchers started on request.
// Its setters and the reads that follow them keep their call order, so two
// quick changes of one setting end with the later one.
inline constexpr Touches kLive = 1u << 6;

// What a command body answers: see CommandResult.
using Handler = std::function<CommandResult(CallContext&)>;

struct Command {
  CommandKind kind;
  Touches touches;
  Handler handler;

  // Window work answered at once; everything else runs on the task runtime.
  bool runs_on_main() const { return kind == CommandKind::AtOnce && (touches & kWindows) != 0; }
};

// Exact-name table. Filled before the first call; read-only afterwards.
class CommandTable {
 public:
  // Adds a command. A name added twice, or a command answered at once that
  // touches windows and anything else, is a programming error (throws
  // std::logic_error).
  void at_once(std::string name, Touches touches, Handler handler) {
    add(std::move(name), CommandKind::AtOnce, touches, std::move(handler));
  }
  void when_done(std::string name, Touches touches, Handler handler) {
    add(std::move(name), CommandKind::WhenDone, touches, std::move(handler));
  }
  void add(std::string name, CommandKind kind, Touches touches, Handler handler);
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

// One answer to a page call: the JSON result, or the rejection (its kind
// and text; hosts answer {"ok":false,"error":text,"kind":kind name}).
using Reply = std::expected<OrderedJson, CommandError>;
using ReplyFn = std::function<void(Reply)>;

// The text a host rejects an unknown command with.
std::string unknown_command_text(std::string_view cmd);
// That rejection with its kind, NotFound.
CommandError unknown_command_error(std::string_view cmd);

// ---------------------------------------------------------------------------
// Template definitions

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
  using type = T;
};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {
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
// A record read with nlohmann's from_json; its exception's text without
// the "[json.exception...] " prefix.
std::string json_error_text(const nlohmann::json::exception& e);
template <class T>
std::expected<T, std::string> decode_record(const nlohmann::json& value) {
  try {
    return value.get<T>();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(json_error_text(e));
  }
}

// The value decoded as T, or the decoder's message. A thin switch onto the
// decoders above, which live in command.cpp.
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
    return decode_record<T>(value);
  }
}

// A record's name: its type's, demangled, without "quil::".
std::string record_type_name(const std::type_info& type);
std::string integer_type_name(bool is_signed, size_t bits);
template <class T>
std::string type_name() {
  if constexpr (is_optional<T>::value) {
    return "optional<" + type_name<typename is_optional<T>::type>() + ">";
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return "json";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return integer_type_name(std::is_signed_v<T>, sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, double>) {
    return "double";
  } else if constexpr (is_vector<T>::value) {
    return "vector<" + type_name<typename is_vector<T>::type>() + ">";
  } else {
    return record_type_name(typeid(T));
  }
}
}  // namespace detail

template <class T>
T CallContext::arg(std::string_view key) const {
  if (recorder_ != nullptr) {
    if constexpr (detail::is_optional<T>::value) {
      record(key, detail::type_name<typename detail::is_optional<T>::type>(), false, false);
    } else {
      record(key, detail::type_name<T>(), true, false);
    }
  }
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

// The argument types most handlers read are decoded once, in command.cpp,
// rather than in every file that registers commands.
extern template std::string CallContext::arg<std::string>(std::string_view) const;
extern template std::optional<std::string> CallContext::arg<std::optional<std::string>>(std::string_view) const;
extern template bool CallContext::arg<bool>(std::string_view) const;
extern template int CallContext::arg<int>(std::string_view) const;
extern template int64_t CallContext::arg<int64_t>(std::string_view) const;
extern template std::optional<int64_t> CallContext::arg<std::optional<int64_t>>(std::string_view) const;
extern template std::vector<std::string> CallContext::arg<std::vector<std::string>>(std::string_view) const;
extern template nlohmann::json CallContext::arg<nlohmann::json>(std::string_view) const;
extern template std::optional<nlohmann::json> CallContext::arg<std::optional<nlohmann::json>>(std::string_view) const;

}  // namespace quil
