#include "hotkeys/hotkeys.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <utility>

#include "audit/audit.hpp"
#include "command/events.hpp"
#include "db/preference_rows.hpp"
#include "hotkeys/accelerator.hpp"
#include "util/json_writer.hpp"
#include "util/log.hpp"

namespace quil::hotkeys {
namespace {

std::shared_ptr<spdlog::logger> hotkeys_log() { return util::logger("quil::hotkeys"); }

constexpr std::string_view kVoiceTypingMissing = "voice typing is not available";
constexpr std::string_view kTypeModeError = "Type Mode 起動失敗: ";
constexpr std::string_view kHandsFreeError = "ハンズフリー起動失敗: ";
constexpr std::string_view kVoiceAskError = "音声Ask 起動失敗: ";

std::string slot_row_key(std::string_view slot) { return fmt::format("hotkey_{}_accelerator", slot); }
constexpr std::string_view kCmdSideKey = "hotkey_cmd_hold_side";
constexpr std::string_view kCmdActionKey = "hotkey_cmd_hold_action";

bool is_grabbed_slot(std::string_view slot) {
  return slot == "type_mode" || slot == "hands_free" || slot == "capture_mode" || slot == "voice_ask";
}

std::optional<pal::KeyChord> chord_of(const std::string& accelerator) {
  if (accelerator.empty()) return std::nullopt;
  auto chord = parse_shortcut(accelerator);
  if (!chord) return std::nullopt;
  return *chord;
}

HotkeyServices::Outcome run_or_missing(const std::function<HotkeyServices::Outcome()>& f) {
  if (!f) return std::unexpected(std::string(kVoiceTypingMissing));
  return f();
}

// {"k1":"v1",...} through the JSON writer, so any character in a value
// stays inside its string.
std::string audit_details(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (out.size() > 1) out += ',';
    util::append_json_string(out, name);
    out += ':';
    util::append_json_string(out, value);
  }
  out += '}';
  return out;
}

std::optional<std::string> stored_json_string(db::Connection& conn, std::string_view key) {
  auto row = db::read_row(conn, key);
  if (!row || !*row) return std::nullopt;
  auto value = util::parse_json(**row);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Releases the hands-free try-lock on every way out of a toggle.
struct BusyRelease {
  std::atomic<bool>& busy;
  ~BusyRelease() { busy.store(false); }
};

}  // namespace

// ---------------------------------------------------------------------------
// Slots

std::string* HotkeyAccelerators::slot(std::string_view name) {
  if (name == "type_mode") return &type_mode;
  if (name == "hands_free") return &hands_free;
  if (name == "capture_mode") return &capture_mode;
  if (name == "paste_last") return &paste_last;
  if (name == "voice_ask") return &voice_ask;
  return nullptr;
}

OrderedJson HotkeyAccelerators::to_json() const {
  return OrderedJson{{"capture_mode", capture_mode},
                     {"hands_free", hands_free},
                     {"paste_last", paste_last},
                     {"type_mode", type_mode},
                     {"voice_ask", voice_ask}};
}

Hotkeys::Hotkeys(HotkeyServices services) : services_(std::move(services)) {}

Hotkeys::~Hotkeys() {
  // The back-ends' threads call into this object: they end first.
  std::lock_guard lock(backends_mutex_);
  listener_.reset();
  grabber_.reset();
}

std::expected<void, CommandError> Hotkeys::grab(std::string_view accelerator) {
  auto chord = parse_shortcut(accelerator);
  if (!chord) return std::unexpected(chord.error());
  std::lock_guard lock(backends_mutex_);
  if (!grabber_) return std::unexpected(grabber_error_);
  return grabber_->grab(*chord);
}

void Hotkeys::ungrab(std::string_view accelerator) {
  auto chord = parse_shortcut(accelerator);
  if (!chord) return;
  std::lock_guard lock(backends_mutex_);
  if (grabber_) grabber_->ungrab(*chord);
}

std::expected<void, std::string> Hotkeys::register_hotkeys(GrabberFactory open) {
  {
    std::lock_guard lock(backends_mutex_);
    auto grabber = open([this](const pal::KeyChord& chord, bool pressed) { on_shortcut(chord, pressed); });
    if (!grabber) {
      grabber_error_ = grabber.error();
      return std::unexpected("failed to register global shortcut plugin: " + grabber.error());
    }
    grabber_ = std::move(*grabber);
  }
  std::shared_lock accels(accels_mutex_);
  for (const std::string* accel : {&accels_.type_mode, &accels_.hands_free, &accels_.capture_mode, &accels_.voice_ask}) {
    if (accel->empty()) continue;
    if (auto grabbed = grab(*accel); !grabbed) {
      return std::unexpected(fmt::format("failed to register hotkey '{}': {}", *accel, grabbed.error().text()));
    }
  }
  hotkeys_log()->info("global hotkeys registered: type={}, handsfree={}, capture={}, voice_ask={}", accels_.type_mode,
                      accels_.hands_free, accels_.capture_mode, accels_.voice_ask);
  return {};
}

std::expected<void, CommandError> Hotkeys::bind(std::string_view slot, const std::string& accel,
                                               const std::string& previous) {
  if (slot == "paste_last") {
    hotkeys_log()->info("hotkey updated: {} = {} (was {})", slot, accel, previous);
    return {};
  }
  if (auto code = parse_accelerator(accel); code && code->mods == 0 && is_function_key(code->keycode)) {
    if (auto tapped = tap_.add(accel, slot, false); tapped) {
      fallback_.remove(slot);
      hotkeys_log()->info("hotkey updated: {} = {} (was {}) via CGEventTap", slot, accel, previous);
      return {};
    } else {
      hotkeys_log()->warn("hotkey update: event tap refused '{}' ({}); trying the key grab and the fallback", accel,
                          tapped.error());
    }
  }
  auto grabbed = grab(accel);
  if (grabbed) {
    fallback_.remove(slot);
    tap_.remove(slot);
    hotkeys_log()->info("hotkey updated: {} = {} (was {}) via X11 key grab", slot, accel, previous);
    return {};
  }
  hotkeys_log()->warn("hotkey update: the X11 key grab refused '{}': {}", accel, grabbed.error().text());
  auto fallback = fallback_.add(accel, slot);
  if (fallback) {
    tap_.remove(slot);
    hotkeys_log()->info("hotkey updated: {} = {} (was {}) via NSEvent fallback", slot, accel, previous);
    return {};
  }
  // Keys no back-end takes, whether another application holds them or the
  // grab could not be made: choosing other keys is what helps.
  return std::unexpected(CommandError{
      ErrorKind::Conflict,
      fmt::format("Failed to register hotkey '{}': x11-grab={}, nsevent={}", accel, grabbed.error().text(), fallback.error())});
}

void Hotkeys::persist(std::string_view slot, const std::string& accel, const std::string& previous) {
  if (services_.db == nullptr) return;
  auto held = services_.db->lock();
  if (!held) return;
  if (auto saved = save_hotkey_binding(**held, slot, accel); !saved) {
    hotkeys_log()->warn("hotkey_prefs: failed to persist {}: {}", slot, saved.error());
  }
  const std::string details = audit_details({{"target", slot}, {"accelerator", accel}, {"previous", previous}});
  if (auto logged = audit::log_audit(**held, "", audit::AuditAction::SettingsChanged, "hotkey", slot, details);
      !logged) {
    hotkeys_log()->warn("hotkey_prefs: audit log failed: {}", logged.error());
  }
}

std::expected<OrderedJson, CommandError> Hotkeys::update_hotkey(std::string_view target, std::string_view accelerator) {
  return rebind(target, accelerator, true);
}

std::expected<OrderedJson, CommandError> Hotkeys::rebind(std::string_view target, std::string_view accelerator,
                                                         bool persist_it) {
  const std::string normalized = normalize_accelerator(accelerator);
  auto parsed = parse_shortcut(normalized);
  if (!parsed) {
    return std::unexpected(CommandError{
        ErrorKind::InvalidInput,
        fmt::format("Invalid hotkey '{}' (parsed as '{}'): {}", accelerator, normalized, parsed.error())});
  }
  if (auto reserved = reserved_key_reason(*parsed)) {
    return std::unexpected(CommandError{
        ErrorKind::InvalidInput, fmt::format("Invalid hotkey '{}' (parsed as '{}'): {}", accelerator, normalized, *reserved)});
  }
  std::string previous;
  OrderedJson object;
  {
    std::unique_lock lock(accels_mutex_);
    std::string* slot = accels_.slot(target);
    if (slot == nullptr) {
      return std::unexpected(CommandError{ErrorKind::InvalidInput, fmt::format("Unknown hotkey target: {}", target)});
    }
    // Two slots on one chord: the grab serves only the first, so the other
    // would never fire.
    for (std::string_view other : kSlotNames) {
      if (other == target) continue;
      if (chord_of(*accels_.slot(other)) == *parsed) {
        return std::unexpected(CommandError{
            ErrorKind::Conflict, fmt::format("Hotkey '{}' is already used by {}: {}", normalized, other,
                                             "ほかのショートカットと同じキーです。別のキーを選んでください")});
      }
    }
    previous = *slot;
    *slot = normalized;
    object = accels_.to_json();
  }
  if (previous != normalized) {
    if (parse_shortcut(previous)) {
      ungrab(previous);
    } else {
      hotkeys_log()->debug(
          "hotkey update: old accel '{}' not parseable as Shortcut (likely only registered via NSEvent fallback)",
          previous);
    }
    fallback_.remove(target);
  }
  if (auto bound = bind(target, normalized, previous); !bound) {
    // No back-end takes the new keys: the previous ones come back, so the
    // slot still works as the store (never written here) says it does.
    {
      std::unique_lock lock(accels_mutex_);
      *accels_.slot(target) = previous;
    }
    if (previous != normalized && !previous.empty()) {
      if (auto back = bind(target, previous, previous); !back) {
        hotkeys_log()->warn("hotkey update: could not bind '{}' again for {}: {}", previous, target, back.error().text());
      }
    }
    return std::unexpected(bound.error());
  }
  if (persist_it) persist(target, normalized, previous);
  return object;
}

std::string Hotkeys::release_slot(std::string_view slot) {
  std::string accel;
  {
    std::unique_lock lock(accels_mutex_);
    std::string* field = accels_.slot(slot);
    if (field == nullptr) return {};
    accel = std::exchange(*field, std::string());
  }
  if (!accel.empty() && is_grabbed_slot(slot)) ungrab(accel);
  fallback_.remove(slot);
  tap_.remove(slot);
  return accel;
}

void Hotkeys::clear_slot_binding(std::string_view slot) {
  std::string accel;
  if (is_grabbed_slot(slot)) {
    std::shared_lock lock(accels_mutex_);
    accel = *accels_.slot(slot);
  }
  if (!accel.empty()) {
    if (parse_shortcut(accel)) {
      ungrab(accel);
    } else {
      hotkeys_log()->debug("clear_slot_binding: '{}' not parseable as Shortcut — likely NSEvent-only", accel);
    }
  }
  fallback_.remove(slot);
  tap_.remove(slot);
  if (is_grabbed_slot(slot)) {
    std::unique_lock lock(accels_mutex_);
    accels_.slot(slot)->clear();
  }
  if (services_.db != nullptr) {
    if (auto held = services_.db->lock()) {
      const std::string key = slot_row_key(slot);
      if (auto deleted = db::delete_row(**held, key); !deleted) {
        hotkeys_log()->warn("clear_slot_binding: DB delete({}) failed: {}", key, deleted.error().message());
      }
    }
  }
  hotkeys_log()->info("clear_slot_binding: {} cleared from all three back-ends; the Command-key hold now owns it", slot);
}

OrderedJson Hotkeys::hotkey_config() const {
  std::shared_lock lock(accels_mutex_);
  return accels_.to_json();
}

std::string Hotkeys::current_type_mode_accelerator() const {
  std::shared_lock lock(accels_mutex_);
  return accels_.type_mode;
}

void Hotkeys::restore_hotkey_bindings() {
  if (services_.db == nullptr) return;
  std::vector<std::pair<std::string, std::string>> stored;
  {
    auto held = services_.db->lock();
    if (!held) {
      hotkeys_log()->warn("hotkey_prefs: DB lock poisoned: {}", held.error().message());
      return;
    }
    stored = load_hotkey_bindings(**held);
  }
  // The stored keys come in as one set: a slot's stored keys may be another
  // slot's default, or two slots may have swapped keys, so every slot with a
  // row lets its current keys go before any takes its stored ones.
  std::vector<std::string> defaults;
  for (const auto& entry : stored) defaults.push_back(release_slot(entry.first));
  for (size_t i = 0; i < stored.size(); ++i) {
    const auto& [slot, accel] = stored[i];
    auto done = update_hotkey(slot, accel);
    if (done) {
      hotkeys_log()->info("hotkey_prefs: restored {} = {}", slot, accel);
      continue;
    }
    hotkeys_log()->warn("hotkey_prefs: failed to restore {} = {}: {}", slot, accel, done.error().text());
    if (defaults[i].empty()) continue;
    if (auto back = rebind(slot, defaults[i], false); !back) {
      hotkeys_log()->warn("hotkey_prefs: {} left unbound: {}", slot, back.error().text());
    }
  }
}

std::vector<std::pair<std::string, std::string>> load_hotkey_bindings(db::Connection& conn) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string_view slot : kSlotNames) {
    if (auto accel = stored_json_string(conn, slot_row_key(slot))) out.emplace_back(slot, std::move(*accel));
  }
  return out;
}

std::expected<void, std::string> save_hotkey_binding(db::Connection& conn, std::string_view slot,
                                                     std::string_view accelerator) {
  if (std::ranges::find(kSlotNames, slot) == kSlotNames.end()) {
    return std::unexpected(fmt::format(
        "invalid hotkey slot '{}' (expected one of [\"type_mode\", \"hands_free\", \"capture_mode\", \"paste_last\", "
        "\"voice_ask\"])",
        slot));
  }
  std::string value;
  util::append_json_string(value, accelerator);
  const std::string key = slot_row_key(slot);
  if (auto done = db::upsert_row(conn, key, value); !done) {
    return std::unexpected(fmt::format("failed to persist {}: {}", key, done.error().message()));
  }
  return {};
}

// ---------------------------------------------------------------------------
// The Command hold's binding

namespace {

std::optional<int> side_number(std::string_view side) {
  if (side == "off") return 0;
  if (side == "left") return 1;
  if (side == "right") return 2;
  return std::nullopt;
}

std::string_view side_text(int side) { return side == 1 ? "left" : side == 2 ? "right" : "off"; }
std::string_view action_text(int action) { return action == 1 ? "hands_free" : "type_mode"; }

}  // namespace

std::expected<void, std::string> save_cmd_hold_binding_to_db(db::Connection& conn, std::string_view side,
                                                             std::string_view action) {
  for (const auto& [key, text] : {std::pair{kCmdSideKey, side}, std::pair{kCmdActionKey, action}}) {
    std::string value;
    util::append_json_string(value, text);
    if (auto done = db::upsert_row(conn, key, value); !done) {
      return std::unexpected(fmt::format("failed to persist {}: {}", key, done.error().message()));
    }
  }
  return {};
}

std::string Hotkeys::cmd_hold_side() const { return std::string(side_text(cmd_side_.load())); }

OrderedJson Hotkeys::cmd_hold_binding() const {
  return OrderedJson{{"action", action_text(cmd_action_.load())}, {"side", side_text(cmd_side_.load())}};
}

std::expected<void, CommandError> Hotkeys::set_cmd_hold_side(std::string_view side) {
  auto number = side_number(side);
  if (!number) return std::unexpected(CommandError{ErrorKind::InvalidInput, fmt::format("invalid cmd hold side: {}", side)});
  cmd_side_.store(*number);
  hotkeys_log()->info("cmd_key: cmd_hold_side set to {}", side);
  return {};
}

std::expected<void, CommandError> Hotkeys::set_cmd_hold_binding(std::string_view side, std::string_view action) {
  // Both are checked before anything changes: a bad side must not leave
  // the action set, the slot cleared and the rows written.
  if (action != "type_mode" && action != "hands_free") {
    return std::unexpected(CommandError{ErrorKind::InvalidInput, fmt::format("invalid cmd hold action: {}", action)});
  }
  if (!side_number(side)) {
    return std::unexpected(CommandError{ErrorKind::InvalidInput, fmt::format("invalid cmd hold side: {}", side)});
  }
  cmd_action_.store(action == "hands_free" ? 1 : 0);
  hotkeys_log()->info("cmd_key: action set to {}", action);
  if (side != "off") clear_slot_binding(action);
  if (services_.db != nullptr) {
    if (auto held = services_.db->lock()) {
      if (auto saved = save_cmd_hold_binding_to_db(**held, side, action); !saved) {
        hotkeys_log()->warn("cmd_key: failed to persist binding: {}", saved.error());
      }
      const std::string details = audit_details({{"side", side}, {"action", action}});
      if (auto logged =
              audit::log_audit(**held, "", audit::AuditAction::SettingsChanged, "hotkey", "cmd_hold", details);
          !logged) {
        hotkeys_log()->warn("cmd_key: audit log failed: {}", logged.error());
      }
    }
  }
  return set_cmd_hold_side(side);
}

void Hotkeys::restore_cmd_hold_binding(db::Connection& conn) {
  std::string side = "right";
  std::string action = "hands_free";
  if (!db::row_exists(conn, kCmdSideKey)) {
    if (auto saved = save_cmd_hold_binding_to_db(conn, side, action); !saved) {
      hotkeys_log()->warn("cmd_key: failed to persist default cmd-hold binding: {}", saved.error());
    }
    hotkeys_log()->info("cmd_key: fresh install — defaulting cmd-hold to right + hands_free");
  } else {
    side = stored_json_string(conn, kCmdSideKey).value_or("off");
    action = stored_json_string(conn, kCmdActionKey).value_or("type_mode");
  }
  cmd_side_.store(side_number(side).value_or(0));
  cmd_action_.store(action == "hands_free" ? 1 : 0);
  hotkeys_log()->info("cmd_key: restored binding from DB (side={}, action={})", side, action);
}

void Hotkeys::set_paused(bool paused) {
  paused_.store(paused);
  hotkeys_log()->debug("cmd_key: paused = {}", paused);
}

// ---------------------------------------------------------------------------
// Listening

void Hotkeys::ensure_listener(const ListenerFactory& open, std::expected<void, std::string>& outcome) {
  std::lock_guard lock(backends_mutex_);
  if (listener_) return;
  auto listener = open([this](const pal::RawKey& key) { on_raw_key(key); });
  if (!listener) {
    outcome = std::unexpected(listener.error());
    return;
  }
  listener_ = std::move(*listener);
}

std::expected<void, std::string> Hotkeys::start_key_monitors(ListenerFactory open) {
  hotkeys_log()->info("cmd_key: listening for raw key events (Command hold and fallback keys)");
  std::expected<void, std::string> outcome;
  ensure_listener(open, outcome);
  if (!outcome) return outcome;
  monitors_running_.store(true);
  hotkeys_log()->info("cmd_key: raw key monitor registered successfully");
  return {};
}

std::expected<void, std::string> Hotkeys::start_event_tap(ListenerFactory open) {
  constexpr const char* kDisable = "QUIL_DISABLE_CGEVENTTAP";
  if (const char* value = std::getenv(kDisable); value != nullptr && std::string_view(value) == "1") {
    hotkeys_log()->warn("cgeventtap: disabled via {}=1 — F-key hotkeys will not fire", kDisable);
    return {};
  }
  if (tap_running_.exchange(true)) return std::unexpected("cgeventtap: tap already running");
  std::expected<void, std::string> outcome;
  ensure_listener(open, outcome);
  if (!outcome) {
    tap_running_.store(false);
    return std::unexpected("cgeventtap: " + outcome.error());
  }
  hotkeys_log()->info("cgeventtap: event tap installed successfully");
  return {};
}

// ---------------------------------------------------------------------------
// Actions

void Hotkeys::spawn(std::function<void()> task) {
  if (services_.spawn) {
    services_.spawn(std::move(task));
  } else {
    task();
  }
}

void Hotkeys::emit(const std::string& event, const nlohmann::json& payload) {
  if (services_.events != nullptr) services_.events->emit(event, payload);
}

void Hotkeys::pause_for(std::chrono::milliseconds d) {
  if (services_.sleep) {
    services_.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

std::chrono::steady_clock::time_point Hotkeys::now() const {
  return services_.now ? services_.now() : std::chrono::steady_clock::now();
}

void Hotkeys::start_action(std::string_view trigger, std::string_view failure_log, std::string_view error_prefix,
                           const std::function<HotkeyServices::Outcome()>& start) {
  auto started = run_or_missing(start);
  if (!started) {
    hotkeys_log()->warn(fmt::runtime(failure_log), started.error());
    emit("type-mode://error", std::string(error_prefix) + started.error());
    return;
  }
  if (services_.show_floating_bar) {
    if (auto shown = services_.show_floating_bar("bar"); !shown) {
      hotkeys_log()->warn("show_floating_window(bar) failed: {}", shown.error());
    }
  }
  emit("type-mode://started", trigger);
}

void Hotkeys::stop_action(std::string_view trigger, std::string_view failure_log,
                          const std::function<HotkeyServices::Outcome()>& stop) {
  if (auto stopped = run_or_missing(stop); !stopped) hotkeys_log()->warn(fmt::runtime(failure_log), stopped.error());
  emit("type-mode://stopped", trigger);
  if (services_.hide_floating_bar) {
    if (auto hidden = services_.hide_floating_bar(); !hidden) {
      hotkeys_log()->warn("hide_floating_bar failed: {}", hidden.error());
    }
  }
}

void Hotkeys::toggle_capture() {
  if (!services_.toggle_recording) {
    hotkeys_log()->error("capture hotkey: no recorder to start");
    return;
  }
  auto toggled = services_.toggle_recording();
  if (!toggled) {
    if (toggled.error().kind == ErrorKind::Busy) {
      hotkeys_log()->warn("capture hotkey: recording is currently being processed, ignoring");
    } else {
      hotkeys_log()->error("capture hotkey: failed to toggle recording: {}", toggled.error().text());
    }
    return;
  }
  if (*toggled) {
    capture_active_.store(true);
    hotkeys_log()->info("capture hotkey: started recording (meeting_id={})", **toggled);
  } else {
    capture_active_.store(false);
    hotkeys_log()->info("capture hotkey: stopped recording");
  }
}

// Each action is handed on before the log line, so the log's lock never
// stands between a key and its action.
void Hotkeys::on_shortcut(const pal::KeyChord& chord, bool pressed) {
  std::array<std::optional<pal::KeyChord>, 4> slots;
  {
    std::shared_lock lock(accels_mutex_);
    slots = {chord_of(accels_.type_mode), chord_of(accels_.hands_free), chord_of(accels_.capture_mode),
             chord_of(accels_.voice_ask)};
  }
  auto is = [&](size_t i) { return slots[i] && *slots[i] == chord; };
  if (!pressed) {
    if (is(0)) {
      type_mode_held_.store(false);
      spawn([this] { stop_action("hold", "type_mode_stop (hotkey) failed: {}", services_.type_mode_stop); });
      hotkeys_log()->info("type mode hotkey released");
    } else if (is(3)) {
      voice_ask_held_.store(false);
      spawn([this] { stop_action("voice-ask", "voice_ask_stop (hotkey) failed: {}", services_.voice_ask_stop); });
      hotkeys_log()->info("voice-ask hotkey released");
    }
    return;
  }
  if (is(0)) {
    type_mode_held_.store(true);
    spawn([this] {
      start_action("hold", "type_mode_start (hotkey) failed: {}", kTypeModeError, services_.type_mode_start);
    });
    hotkeys_log()->info("type mode hotkey pressed");
  } else if (is(1)) {
    const bool on = !hands_free_on_.load();
    hands_free_on_.store(on);
    spawn([this, on] {
      if (on) {
        start_action("handsfree", "type_mode_start (hands-free) failed: {}", kHandsFreeError, services_.type_mode_start);
      } else {
        stop_action("handsfree", "type_mode_stop (hands-free) failed: {}", services_.type_mode_stop);
      }
    });
    hotkeys_log()->info("hands-free mode toggled to {}", on);
  } else if (is(2)) {
    spawn([this] { toggle_capture(); });
  } else if (is(3)) {
    voice_ask_held_.store(true);
    spawn([this] {
      start_action("voice-ask", "voice_ask_start (hotkey) failed: {}", kVoiceAskError, services_.voice_ask_start);
    });
    hotkeys_log()->info("voice-ask hotkey pressed");
  }
}

// ---------------------------------------------------------------------------
// Raw keys: the Command hold, the event tap and the fallback key monitor

void Hotkeys::on_raw_key(const pal::RawKey& key) {
  if (paused_.load()) return;
  auto code = keycode_of_keysym(key.keysym);
  if (!code) return;
  if (*code == 55 || *code == 54) {
    command_key(*code, (key.mods & kCommand) != 0);
    return;
  }
  if (tap_running_.load() && is_function_key(*code) && tap_.match(*code, key.mods)) {
    raw_binding(RawBackend::Tap, *code, key);
    return;
  }
  if (monitors_running_.load()) raw_binding(RawBackend::Fallback, *code, key);
}

void Hotkeys::raw_binding(RawBackend backend, uint16_t keycode, const pal::RawKey& key) {
  const bool tap = backend == RawBackend::Tap;
  auto binding = (tap ? tap_ : fallback_).match(keycode, key.mods);
  if (!binding) return;
  bool previous = false;
  {
    std::lock_guard lock(active_mutex_);
    auto& active = tap ? tap_active_ : fallback_active_;
    auto it = std::ranges::find(active, binding->action, &std::pair<std::string, bool>::first);
    if (it == active.end()) it = active.insert(active.end(), {binding->action, false});
    previous = it->second;
    if (key.pressed && previous) return;  // auto-repeat, or a press never released
    it->second = key.pressed;
  }
  const std::string accel = binding->accelerator;
  if (!key.pressed) {
    if (!previous || binding->action != "type_mode") return;
    hotkeys_log()->info(fmt::runtime(tap ? "cgeventtap: keyUp '{}' — stopping type mode"
                                         : "nsevent_key: keyUp '{}' — stopping type mode"),
                        accel);
    spawn([this, tap, accel] {
      if (auto stopped = run_or_missing(services_.type_mode_stop); !stopped) {
        hotkeys_log()->warn(fmt::runtime(tap ? "cgeventtap: type_mode_stop failed: {}"
                                             : "nsevent_key: type_mode_stop failed: {}"),
                            stopped.error());
      }
      emit("type-mode://stopped", accel);
      if (tap && services_.hide_floating_bar) {
        if (auto hidden = services_.hide_floating_bar(); !hidden) {
          hotkeys_log()->warn("cgeventtap: hide_floating_bar failed: {}", hidden.error());
        }
      }
    });
    return;
  }
  if (tap) {
    hotkeys_log()->info("cgeventtap: keyDown matched '{}' (action={}, consume={})", accel, binding->action,
                        binding->consume);
  } else {
    hotkeys_log()->info("nsevent_key: keyDown matched binding '{}' (action={})", accel, binding->action);
  }
  const std::string_view prefix = tap ? "cgeventtap" : "nsevent_key";
  if (binding->action == "type_mode") {
    spawn([this, prefix, accel] {
      auto started = run_or_missing(services_.type_mode_start);
      if (!started) {
        hotkeys_log()->warn("{}: type_mode_start failed: {}", prefix, started.error());
        emit("type-mode://error", std::string(kTypeModeError) + started.error());
        return;
      }
      if (services_.show_floating_bar) {
        if (auto shown = services_.show_floating_bar("bar"); !shown) {
          hotkeys_log()->warn("{}: show_floating_window(bar) failed: {}", prefix, shown.error());
        }
      }
      emit("type-mode://started", accel);
      hotkeys_log()->info("{}: type-mode started via {}", prefix, accel);
    });
  } else if (binding->action == "hands_free") {
    const std::string_view source = tap ? "cgeventtap" : "nsevent";
    spawn([this, prefix, source, accel] {
      emit("hotkey://hands-free-toggle", source);
      hotkeys_log()->info("{}: hands-free toggle emitted via {}", prefix, accel);
    });
  } else {
    hotkeys_log()->warn("{}: unknown action '{}' for binding '{}'", prefix, binding->action, accel);
  }
}

void Hotkeys::command_key(uint16_t keycode, bool command_down) {
  const int side = cmd_side_.load();
  if (!((side == 1 && keycode == 55) || (side == 2 && keycode == 54))) return;
  std::shared_ptr<SideFlags> flags = keycode == 55 ? left_ : right_;
  std::string trigger = keycode == 55 ? "lcmd-hold" : "rcmd-hold";
  if (command_down) {
    bool expected = false;
    if (!flags->held.compare_exchange_strong(expected, true)) return;
    if (cmd_action_.load() == 0) {
      spawn([this, flags, trigger] { hold_task(flags, trigger); });
    } else {
      spawn([this, flags, trigger] { hands_free_task(flags, trigger); });
    }
    return;
  }
  bool expected = true;
  if (!flags->held.compare_exchange_strong(expected, false)) return;
  if (cmd_action_.load() == 1) return;  // the toggle happened at the press
  if (flags->started.exchange(false)) {
    hotkeys_log()->info("cmd_key: {} stopping type mode", trigger);
    spawn([this, trigger] { release_task(trigger); });
  } else {
    hotkeys_log()->debug("cmd_key: {} release without active session", trigger);
  }
}

void Hotkeys::hold_task(const std::shared_ptr<SideFlags>& flags, std::string trigger) {
  pause_for(kHoldDelay);
  if (!flags->held.load()) return;
  auto started = run_or_missing(services_.type_mode_start);
  if (!started) {
    hotkeys_log()->warn("type_mode_start (cmd_key) failed: {}", started.error());
    emit("type-mode://error", std::string(kTypeModeError) + started.error());
    return;
  }
  flags->started.store(true);
  if (services_.show_floating_bar) {
    if (auto shown = services_.show_floating_bar("bar"); !shown) {
      hotkeys_log()->warn("show_floating_window(bar) failed: {}", shown.error());
    }
  }
  emit("type-mode://started", trigger);
  hotkeys_log()->info("cmd_key: {} type-mode started", trigger);
  // Released while voice typing was starting: that release found nothing
  // started to stop, so the session ends here instead of running on.
  if (!flags->held.load() && flags->started.exchange(false)) {
    hotkeys_log()->info("cmd_key: {} released while starting — stopping type mode", trigger);
    release_task(trigger);
  }
}

void Hotkeys::release_task(std::string trigger) {
  if (auto stopped = run_or_missing(services_.type_mode_stop); !stopped) {
    hotkeys_log()->warn("type_mode_stop (cmd_key) failed: {}", stopped.error());
  }
  emit("type-mode://stopped", trigger);
}

void Hotkeys::hands_free_task(const std::shared_ptr<SideFlags>& flags, std::string trigger) {
  pause_for(kHandsFreeDelay);
  if (!flags->held.load()) return;
  const auto began = now();
  for (bool expected = false; !cmd_hands_free_busy_.compare_exchange_strong(expected, true); expected = false) {
    if (now() - began >= kBusyGiveUp) {
      hotkeys_log()->warn("cmd_key: {} press dropped after 800ms wait (toggle stuck)", trigger);
      emit("type-mode://error", kBusyText);
      return;
    }
    pause_for(kBusyRetry);
  }
  BusyRelease release{cmd_hands_free_busy_};
  const bool on = !cmd_hands_free_active_.load();
  cmd_hands_free_active_.store(on);
  hotkeys_log()->info("cmd_key: {} hands-free toggled to {}", trigger, on);
  if (!on) {
    if (auto stopped = run_or_missing(services_.type_mode_stop); !stopped) {
      hotkeys_log()->warn("type_mode_stop (cmd hands-free) failed: {}", stopped.error());
    }
    emit("type-mode://stopped", "handsfree-cmd");
    return;
  }
  auto started = run_or_missing(services_.type_mode_start);
  if (!started) {
    cmd_hands_free_active_.store(false);
    hotkeys_log()->warn("type_mode_start (cmd hands-free) failed: {}", started.error());
    emit("type-mode://error", std::string(kHandsFreeError) + started.error());
    return;
  }
  if (services_.show_floating_bar) {
    if (auto shown = services_.show_floating_bar("bar"); !shown) {
      hotkeys_log()->warn("show_floating_window(bar) failed: {}", shown.error());
    }
  }
  emit("type-mode://started", "handsfree-cmd");
}

}  // namespace quil::hotkeys
