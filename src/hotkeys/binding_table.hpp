// The key monitors' binding tables: which hotkey slot a raw key event
// stands for. The event tap keeps one of function keys only, the fallback
// key monitor one of any key parse_accelerator knows. At most one binding
// per slot (action); registering a slot again replaces its binding in place.
//
// Thread-safe: registration takes the write lock for one update, a match
// the read lock for one scan, and the matched binding is copied out.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quil::hotkeys {

struct KeyBinding {
  std::string accelerator;  // as registered, e.g. "F5"
  std::string action;       // the slot name
  uint32_t mods = 0;        // parse_accelerator's modifier bits
  uint16_t keycode = 0;     // parse_accelerator's key code
  bool consume = false;     // kept for the tap; raw X11 events cannot be swallowed
};

class BindingTable {
 public:
  enum class Kind {
    // Function keys F1 to F20 only. Errors "cgeventtap: cannot parse keycode
    // for '<accel>'", "cgeventtap: keycode <code> for '<accel>' is not an
    // F-key (Phase 1 only supports F1..F20)".
    EventTap,
    // Any key. Error "NSEvent fallback: cannot parse keycode for '<accel>'".
    Fallback,
  };
  explicit BindingTable(Kind kind) : kind_(kind) {}

  std::expected<void, std::string> add(std::string_view accelerator, std::string_view action, bool consume = false);
  // Removes the slot's binding; nothing (and no log line) when it has none.
  void remove(std::string_view action);
  // The first binding of the key code whose modifiers equal mods on the
  // bits of kModifierMask.
  std::optional<KeyBinding> match(uint16_t keycode, uint32_t mods) const;
  std::vector<KeyBinding> bindings() const;

 private:
  Kind kind_;
  mutable std::shared_mutex mutex_;
  std::vector<KeyBinding> bindings_;
};

}  // namespace quil::hotkeys
