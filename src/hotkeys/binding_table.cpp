#include "hotkeys/binding_table.hpp"

#include <algorithm>
#include <mutex>

#include "hotkeys/accelerator.hpp"
#include "util/log.hpp"

namespace quil::hotkeys {
namespace {

std::shared_ptr<spdlog::logger> binding_log() { return util::logger("quil::hotkeys::bindings"); }

}  // namespace

std::expected<void, std::string> BindingTable::add(std::string_view accelerator, std::string_view action,
                                                   bool consume) {
  const bool tap = kind_ == Kind::EventTap;
  auto parsed = parse_accelerator(accelerator);
  if (!parsed) {
    return std::unexpected(tap ? fmt::format("cgeventtap: cannot parse keycode for '{}'", accelerator)
                               : fmt::format("NSEvent fallback: cannot parse keycode for '{}'", accelerator));
  }
  if (tap && !is_function_key(parsed->keycode)) {
    return std::unexpected(fmt::format("cgeventtap: keycode {} for '{}' is not an F-key (Phase 1 only supports F1..F20)",
                                       parsed->keycode, accelerator));
  }
  KeyBinding binding{std::string(accelerator), std::string(action), parsed->mods, parsed->keycode, tap && consume};
  std::unique_lock lock(mutex_);
  auto it = std::ranges::find(bindings_, action, &KeyBinding::action);
  if (it != bindings_.end()) {
    binding_log()->info(fmt::runtime(tap ? "cgeventtap: replacing binding for '{}': {} -> {}"
                                         : "nsevent_hotkey: replacing binding for '{}': {} -> {}"),
                        action, it->accelerator, accelerator);
    *it = std::move(binding);
  } else if (tap) {
    binding_log()->info("cgeventtap: registered binding for '{}': {} (keycode={}, mods={:#x}, consume={})", action,
                        accelerator, binding.keycode, binding.mods, binding.consume);
    bindings_.push_back(std::move(binding));
  } else {
    binding_log()->info("nsevent_hotkey: registered fallback for '{}': {} (keycode={}, mods={:#x})", action,
                        accelerator, binding.keycode, binding.mods);
    bindings_.push_back(std::move(binding));
  }
  return {};
}

void BindingTable::remove(std::string_view action) {
  std::unique_lock lock(mutex_);
  size_t removed = std::erase_if(bindings_, [&](const KeyBinding& b) { return b.action == action; });
  if (removed == 0) return;
  binding_log()->info(fmt::runtime(kind_ == Kind::EventTap ? "cgeventtap: unregistered binding for '{}'"
                                                           : "nsevent_hotkey: unregistered fallback for '{}'"),
                      action);
}

std::optional<KeyBinding> BindingTable::match(uint16_t keycode, uint32_t mods) const {
  std::shared_lock lock(mutex_);
  for (const KeyBinding& binding : bindings_) {
    if (binding.keycode == keycode && ((binding.mods ^ mods) & kModifierMask) == 0) return binding;
  }
  return std::nullopt;
}

std::vector<KeyBinding> BindingTable::bindings() const {
  std::shared_lock lock(mutex_);
  return bindings_;
}

}  // namespace quil::hotkeys
