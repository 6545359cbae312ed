// System-wide hotkeys: five slots, three keyboard back-ends and the
// Command-key hold (on this desktop the Super key).
//
// Slots and their defaults:
//   type_mode    "CommandOrControl+Shift+L"  hold: press starts voice typing, release stops it
//   hands_free   "Control+Option+K"          toggle: each press starts or stops voice typing
//   capture_mode "CommandOrControl+Shift+R"  toggle: each press starts or stops a meeting recording
//   paste_last   "Command+Control+V"         kept, shown and stored; never bound, never fires
//   voice_ask    "CommandOrControl+Shift+A"  hold: a spoken question about the selected text
//
// A slot's accelerator decides its back-end: a bare F1..F20 goes to the
// event tap (raw key events, function keys only), anything else to the
// global-shortcut service (an X11 key grab), and what neither takes to the
// fallback key monitor (raw key events matched against its table). The
// Command hold watches the left or right Super key on the same raw events.
//
// Key callbacks never wait: they read atomics and tables, and hand every
// action to HotkeyServices::spawn (the task runtime). Changed bindings are
// kept as preference rows ("hotkey_<slot>_accelerator",
// "hotkey_cmd_hold_side", "hotkey_cmd_hold_action", each a JSON string)
// with a "settings_changed" audit record.
//
// One Hotkeys per application (managed state). Every member is thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "hotkeys/binding_table.hpp"
#include "pal/x11_keys.hpp"
#include "util/json.hpp"

namespace quil {
class EventSink;
}

namespace quil::hotkeys {

inline constexpr std::array<std::string_view, 5> kSlotNames = {"type_mode", "hands_free", "capture_mode",
                                                                "paste_last", "voice_ask"};

// The five accelerators, in slot order; empty means unbound.
struct HotkeyAccelerators {
  std::string type_mode = "CommandOrControl+Shift+L";
  std::string hands_free = "Control+Option+K";
  std::string capture_mode = "CommandOrControl+Shift+R";
  std::string paste_last = "Command+Control+V";
  std::string voice_ask = "CommandOrControl+Shift+A";

  // The field of a slot name; null for any other text.
  std::string* slot(std::string_view name);
  // {"capture_mode","hands_free","paste_last","type_mode","voice_ask"}: the
  // slot object the pages get.
  OrderedJson to_json() const;
};

// What the hotkey actions drive. Every member may be left empty: voice
// typing then fails to start ("voice typing is not available"), the bar is
// neither shown nor hidden, recording does not toggle, tasks run at once on
// the caller's thread and waits are real.
struct HotkeyServices {
  using Outcome = std::expected<void, std::string>;
  std::function<Outcome()> type_mode_start;
  std::function<Outcome()> type_mode_stop;
  std::function<Outcome()> voice_ask_start;
  std::function<Outcome()> voice_ask_stop;
  std::function<Outcome(std::string_view mode)> show_floating_bar;
  std::function<Outcome()> hide_floating_bar;
  // Starts a meeting recording (its meeting id) or stops the running one
  // (nullopt). An error of kind Busy means a stop is saving.
  std::function<std::expected<std::optional<std::string>, CommandError>()> toggle_recording;
  // Where key actions run: the application's task runtime.
  std::function<void(std::function<void()>)> spawn;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
  EventSink* events = nullptr;
  // Where bindings are kept; without it they last until exit.
  db::DbState* db = nullptr;
};

// The timing of the Command hold.
inline constexpr std::chrono::milliseconds kHoldDelay{120};        // hold-to-talk starts after
inline constexpr std::chrono::milliseconds kHandsFreeDelay{20};    // a hands-free press counts after
inline constexpr std::chrono::milliseconds kBusyRetry{20};         // a busy toggle is tried again every
inline constexpr std::chrono::milliseconds kBusyGiveUp{800};       // and dropped after
inline constexpr std::string_view kBusyText = "切替処理が混雑しています。 もう一度押してください";

class Hotkeys {
 public:
  using GrabberFactory =
      std::function<std::expected<std::unique_ptr<pal::KeyGrabber>, std::string>(pal::KeyGrabber::Handler)>;
  using ListenerFactory = std::function<std::expected<std::unique_ptr<pal::RawKeyListener>, std::string>(
      std::function<void(const pal::RawKey&)>)>;

  explicit Hotkeys(HotkeyServices services);
  ~Hotkeys();
  Hotkeys(const Hotkeys&) = delete;
  Hotkeys& operator=(const Hotkeys&) = delete;

  // ---- start-up, in this order

  // Opens the global-shortcut service and grabs type_mode, hands_free,
  // capture_mode and voice_ask. Errors: "failed to register global shortcut
  // plugin: <why>" (no X11 session among them: then every later rebind
  // falls back to the key monitor's table), "failed to register hotkey
  // '<accel>': <why>" (the slots after it stay ungrabbed).
  std::expected<void, std::string> register_hotkeys(GrabberFactory open = pal::open_x11_key_grabber);
  // Reads the stored accelerators and rebinds each through update_hotkey,
  // as one set (slots may have swapped keys). A stored binding that is
  // refused (keys users type with, keys another slot keeps) is never
  // grabbed: its slot keeps its default, unless that too is taken.
  void restore_hotkey_bindings();
  // Reads the stored Command-hold binding; a fresh install stores right +
  // hands_free.
  void restore_cmd_hold_binding(db::Connection& conn);
  // Starts the raw key listener that serves the Command hold and the
  // fallback key monitor. Error: the listener's.
  std::expected<void, std::string> start_key_monitors(ListenerFactory open = pal::start_x11_raw_keys);
  // Lets the event tap act on function keys. Success without a tap when
  // QUIL_DISABLE_CGEVENTTAP is "1". Errors: "cgeventtap: tap already
  // running", "cgeventtap: <listener error>".
  std::expected<void, std::string> start_event_tap(ListenerFactory open = pal::start_x11_raw_keys);

  // ---- slots

  // Normalises and rebinds a slot; the slot object, or "Invalid hotkey
  // '<accel>' (parsed as '<normalised>'): <why>" (also for keys users type
  // or edit with: reserved_key_reason), "Unknown hotkey target: <target>",
  // "Hotkey '<normalised>' is already used by <slot>: <why>", "Failed to
  // register hotkey '<accel>': x11-grab=<why>, nsevent=<why>". A rebind no
  // back-end takes leaves the previous accelerator bound, in memory and in
  // the store. Kinds: InvalidInput for bad keys or an unknown target;
  // Conflict for keys another slot or another application holds, and for
  // keys no back-end could take.
  std::expected<OrderedJson, CommandError> update_hotkey(std::string_view target, std::string_view accelerator);
  // The Command hold takes over a slot: unbound everywhere, row deleted (the
  // next start brings the default back).
  void clear_slot_binding(std::string_view slot);
  OrderedJson hotkey_config() const;
  std::string current_type_mode_accelerator() const;
  bool capture_active() const { return capture_active_.load(); }
  bool type_mode_held() const { return type_mode_held_.load(); }
  bool voice_ask_held() const { return voice_ask_held_.load(); }

  // ---- the Command hold

  std::string cmd_hold_side() const;
  // {"action","side"}.
  OrderedJson cmd_hold_binding() const;
  // "left", "right" or "off", else "invalid cmd hold side: <side>"
  // (InvalidInput). Not stored.
  std::expected<void, CommandError> set_cmd_hold_side(std::string_view side);
  // Checks both texts first ("invalid cmd hold action: <action>", "invalid
  // cmd hold side: <side>", InvalidInput; nothing changes then), sets
  // them, takes the slot of the action over when the side is not "off",
  // stores both rows and an audit record.
  std::expected<void, CommandError> set_cmd_hold_binding(std::string_view side, std::string_view action);
  // While paused, the Command hold, the fallback keys and the tap keys do nothing.
  void set_paused(bool paused);

  // ---- key events, as the back-ends deliver them (public for tests)

  // The global-shortcut service's handler.
  void on_shortcut(const pal::KeyChord& chord, bool pressed);
  // Every raw key of the desktop.
  void on_raw_key(const pal::RawKey& key);

  // The fallback and event-tap tables (for the settings and tests).
  const BindingTable& fallback_bindings() const { return fallback_; }
  const BindingTable& tap_bindings() const { return tap_; }

 private:
  struct SideFlags {
    std::atomic<bool> held{false};
    std::atomic<bool> started{false};
  };
  enum class RawBackend { Tap, Fallback };

  std::expected<OrderedJson, CommandError> rebind(std::string_view target, std::string_view accelerator,
                                                 bool persist_it);
  // Unbinds a slot everywhere and empties it in memory; its keys before.
  std::string release_slot(std::string_view slot);
  std::expected<void, CommandError> grab(std::string_view accelerator);
  void ungrab(std::string_view accelerator);
  std::expected<void, CommandError> bind(std::string_view slot, const std::string& accel, const std::string& previous);
  void persist(std::string_view slot, const std::string& accel, const std::string& previous);
  void ensure_listener(const ListenerFactory& open, std::expected<void, std::string>& outcome);

  void spawn(std::function<void()> task);
  void emit(const std::string& event, const nlohmann::json& payload);
  void pause_for(std::chrono::milliseconds d);
  std::chrono::steady_clock::time_point now() const;

  void start_action(std::string_view trigger, std::string_view failure_log, std::string_view error_prefix,
                    const std::function<HotkeyServices::Outcome()>& start);
  void stop_action(std::string_view trigger, std::string_view failure_log,
                   const std::function<HotkeyServices::Outcome()>& stop);
  void toggle_capture();

  void command_key(uint16_t keycode, bool command_down);
  void hold_task(const std::shared_ptr<SideFlags>& side, std::string trigger);
  void release_task(std::string trigger);
  void hands_free_task(const std::shared_ptr<SideFlags>& side, std::string trigger);
  void raw_binding(RawBackend backend, uint16_t keycode, const pal::RawKey& key);

  HotkeyServices services_;

  mutable std::shared_mutex accels_mutex_;
  HotkeyAccelerators accels_;

  std::atomic<bool> type_mode_held_{false};
  std::atomic<bool> capture_active_{false};
  std::atomic<bool> hands_free_on_{false};
  std::atomic<bool> voice_ask_held_{false};

  BindingTable tap_{BindingTable::Kind::EventTap};
  BindingTable fallback_{BindingTable::Kind::Fallback};
  std::mutex active_mutex_;  // the two maps below
  std::vector<std::pair<std::string, bool>> tap_active_;
  std::vector<std::pair<std::string, bool>> fallback_active_;

  std::atomic<int> cmd_side_{0};    // 0 off, 1 left, 2 right
  std::atomic<int> cmd_action_{0};  // 0 type_mode, 1 hands_free
  std::atomic<bool> paused_{false};
  std::atomic<bool> cmd_hands_free_active_{false};
  std::atomic<bool> cmd_hands_free_busy_{false};
  std::shared_ptr<SideFlags> left_ = std::make_shared<SideFlags>();
  std::shared_ptr<SideFlags> right_ = std::make_shared<SideFlags>();

  std::atomic<bool> tap_running_{false};
  std::atomic<bool> monitors_running_{false};
  std::mutex backends_mutex_;  // the two back-ends below, while they are made and used
  std::unique_ptr<pal::KeyGrabber> grabber_;
  std::string grabber_error_ = "global shortcuts are not registered";
  std::unique_ptr<pal::RawKeyListener> listener_;
};

// The stored accelerators, in slot order: (slot, accelerator) for each slot
// whose row holds a JSON string.
std::vector<std::pair<std::string, std::string>> load_hotkey_bindings(db::Connection& conn);
// Errors: "invalid hotkey slot '<slot>' (expected one of [...])", "failed to
// persist <key>: <db error>".
std::expected<void, std::string> save_hotkey_binding(db::Connection& conn, std::string_view slot,
                                                     std::string_view accelerator);
// Both rows, side first. Error: "failed to persist <key>: <db error>".
std::expected<void, std::string> save_cmd_hold_binding_to_db(db::Connection& conn, std::string_view side,
                                                             std::string_view action);

}  // namespace quil::hotkeys
