#include "hotkeys/paste.hpp"

#include <thread>

#include <fmt/ranges.h>

#include "util/log.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::hotkeys {
namespace {

std::shared_ptr<spdlog::logger> paste_log() { return util::logger("quil::hotkeys::paste"); }

constexpr uint32_t kKeysymV = 'v';
constexpr uint32_t kKeysymC = 'c';
constexpr uint32_t kKeysymInsert = 0xff63;
constexpr auto kBeforeKeys = std::chrono::milliseconds(50);
constexpr auto kKeyHold = std::chrono::milliseconds(20);

std::unexpected<PasteError> fail(PasteError::Kind kind, std::string detail) {
  return std::unexpected(PasteError{kind, std::move(detail)});
}

// Saves every form of what the clipboard holds when made, and offers it
// all again once: at finish(), or whichever way the scope ends.
class ClipboardRestore {
 public:
  // What to do when nothing could be saved: leave what the operation wrote,
  // or clear it (a capture's probe must not stay behind).
  enum class Unsaved { Leave, Clear };

  ClipboardRestore(pal::Clipboard& clipboard, Unsaved unsaved) : clipboard_(clipboard), unsaved_(unsaved) {
    auto saved = clipboard.save();
    if (!saved) {
      paste_log()->warn("clipboard: the previous content could not be saved ({}); it will not be restored",
                        saved.error());
      return;
    }
    saved_ = std::move(*saved);
  }
  ~ClipboardRestore() { finish(); }
  ClipboardRestore(const ClipboardRestore&) = delete;
  ClipboardRestore& operator=(const ClipboardRestore&) = delete;

  // Gives the clipboard back; "clipboard restored", "clipboard partly
  // restored" or "clipboard not restored", for the caller's log line.
  std::string_view finish() {
    if (outcome_) return *outcome_;
    if (!saved_) {
      if (unsaved_ == Unsaved::Clear) (void)clipboard_.clear();
      return *(outcome_ = "clipboard not restored");
    }
    if (auto offered = clipboard_.offer(*saved_); !offered) {
      paste_log()->warn("clipboard: could not give the previous content back: {}", offered.error());
      return *(outcome_ = "clipboard not restored");
    }
    if (!saved_->unsaved.empty()) {
      paste_log()->warn("clipboard: the previous content was given back without {}", fmt::join(saved_->unsaved, ", "));
      return *(outcome_ = "clipboard partly restored");
    }
    return *(outcome_ = "clipboard restored");
  }

 private:
  pal::Clipboard& clipboard_;
  Unsaved unsaved_;
  std::optional<pal::ClipboardContents> saved_;
  std::optional<std::string_view> outcome_;
};

}  // namespace

bool is_terminal_window_class(std::string_view window_class) {
  // Terminals whose Shift+Insert pastes a selection.
  constexpr std::string_view kTerminals[] = {"XTerm", "UXTerm", "URxvt", "Rxvt", "Gnome-terminal", "konsole",
                                             "Xfce4-terminal", "Terminator", "Tilix", "kitty", "Alacritty",
                                             "st-256color", "Lxterminal", "Mate-terminal"};
  return std::ranges::find(kTerminals, window_class) != std::end(kTerminals);
}

std::string PasteError::message() const {
  switch (kind) {
    case Kind::ClipboardAccess: return "clipboard access failed: " + detail;
    case Kind::ClipboardWrite: return "clipboard write failed: " + detail;
    case Kind::KeyAccess:
    case Kind::KeySimulation: return "key simulation failed: " + detail;
  }
  return detail;
}

namespace {

bool opening_failed(const PasteError& error) {
  return error.kind == PasteError::Kind::ClipboardAccess || error.kind == PasteError::Kind::KeyAccess;
}

}  // namespace

ErrorKind error_kind(const PasteError& error) { return opening_failed(error) ? ErrorKind::NotConfigured : ErrorKind::Other; }

std::string_view error_code(const PasteError& error) { return opening_failed(error) ? "unavailable" : ""; }

std::expected<void, PasteError> Paster::open_locked() {
  if (!clipboard_) {
    auto clipboard = services_.open_clipboard();
    if (!clipboard) return fail(PasteError::Kind::ClipboardAccess, clipboard.error());
    clipboard_ = std::move(*clipboard);
  }
  if (!keys_) {
    auto keys = services_.open_keys();
    if (!keys) return fail(PasteError::Kind::KeyAccess, keys.error());
    keys_ = std::move(*keys);
  }
  return {};
}

bool Paster::can_send_keys() {
  std::lock_guard lock(clipboard_lock_);
  if (keys_) return true;
  auto keys = services_.open_keys();
  if (!keys) return false;
  keys_ = std::move(*keys);
  return true;
}

std::expected<void, PasteError> Paster::paste_text_at_cursor(std::string_view text) {
  std::lock_guard lock(clipboard_lock_);
  if (auto opened = open_locked(); !opened) return std::unexpected(opened.error());
  const bool terminal = is_terminal_window_class(keys_->focused_window_class());
  if (terminal && !primary_) {
    auto primary = services_.open_primary();
    if (!primary) return fail(PasteError::Kind::ClipboardAccess, primary.error());
    primary_ = std::move(*primary);
  }
  ClipboardRestore restore(*clipboard_, ClipboardRestore::Unsaved::Leave);
  std::optional<ClipboardRestore> primary_restore;
  if (terminal) primary_restore.emplace(*primary_, ClipboardRestore::Unsaved::Leave);
  if (auto written = clipboard_->write_text(text); !written) {
    return fail(PasteError::Kind::ClipboardWrite, written.error());
  }
  if (terminal) {
    if (auto written = primary_->write_text(text); !written) {
      return fail(PasteError::Kind::ClipboardWrite, written.error());
    }
  }
  std::this_thread::sleep_for(kBeforeKeys);
  const pal::KeyChord chord = terminal ? pal::KeyChord{pal::kKeyShift, kKeysymInsert} : pal::KeyChord{pal::kKeyControl, kKeysymV};
  if (auto pressed = keys_->press(chord, kKeyHold); !pressed) {
    return fail(PasteError::Kind::KeySimulation, pressed.error());
  }
  // The application asks for the text after the keys: the clipboard is
  // given back only once it has it, or it would paste the old text.
  const bool read = terminal ? primary_->wait_read(kPasteReadWait) || clipboard_->wait_read(std::chrono::milliseconds(0))
                             : clipboard_->wait_read(kPasteReadWait);
  if (!read) paste_log()->warn("paste: no application read the text within {} ms", kPasteReadWait.count());
  if (primary_restore) primary_restore->finish();
  const std::string_view restored = restore.finish();
  paste_log()->info("pasted {} characters at cursor ({})", util::utf8_length(text), restored);
  return {};
}

std::expected<std::optional<std::string>, PasteError> Paster::get_selected_text() {
  std::lock_guard lock(clipboard_lock_);
  if (auto opened = open_locked(); !opened) return std::unexpected(opened.error());
  std::optional<std::string> copied;
  {
    ClipboardRestore restore(*clipboard_, ClipboardRestore::Unsaved::Clear);
    if (auto written = clipboard_->write_text(kSelectionProbe); !written) {
      return fail(PasteError::Kind::ClipboardWrite, written.error());
    }
    std::this_thread::sleep_for(kBeforeKeys);
    if (auto pressed = keys_->press({pal::kKeyControl, kKeysymC}, kKeyHold); !pressed) {
      return fail(PasteError::Kind::KeySimulation, pressed.error());
    }
    // An application with a selection takes the clipboard over; one
    // without leaves the probe where it is.
    if (clipboard_->wait_taken(kCopyWait)) {
      auto read = clipboard_->read_text();
      if (read) copied = std::move(*read);
    }
  }
  if (!copied || *copied == kSelectionProbe || util::trim_white_space(*copied).empty()) {
    paste_log()->info("voice-ask: no text selection detected");
    return std::optional<std::string>();
  }
  paste_log()->info("voice-ask: captured selection ({} chars)", util::utf8_length(*copied));
  return copied;
}

}  // namespace quil::hotkeys
