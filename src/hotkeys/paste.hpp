// Text into the application in front, and its selected text out, through
// the clipboard and a synthetic Control+V or Control+C.
//
// Both hold one clipboard lock from before the first clipboard access to
// after the last, and both give the clipboard back as they found it on
// every way out (success, error, time-out): every form it held (text, an
// image, a file list, up to pal::kMostSavedClipboardBytes in all) is saved
// first and offered again afterwards, or the clipboard is left empty when
// nobody owned it. What could not be saved is named in the log, never
// claimed as restored; when nothing could be saved, a paste leaves its text
// and a capture clears its probe.
//
// Thread-safe; each call blocks its caller (a paste at least 70 ms, a
// capture at least 70 ms plus the application's copy): call from a worker.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pal/x11_keys.hpp"
#include "util/error_kind.hpp"

namespace quil::hotkeys {

struct PasteError {
  // ClipboardAccess and KeyAccess: the clipboard or the key sender could
  // not be opened (no X11 session, an X server without XTest); the others
  // failed on one that was open.
  enum class Kind { ClipboardAccess, ClipboardWrite, KeyAccess, KeySimulation };
  Kind kind;
  std::string detail;
  // "clipboard access failed: <detail>", "clipboard write failed: <detail>",
  // "key simulation failed: <detail>" (KeyAccess and KeySimulation).
  std::string message() const;
};
// A clipboard or key sender this desktop does not give: NotConfigured with
// the code "unavailable", as every part the program was started without; a
// failure of an open one has no kind (Other).
ErrorKind error_kind(const PasteError& error);
std::string_view error_code(const PasteError& error);

// What selection capture writes to the clipboard before the copy: still
// there afterwards means nothing was selected.
inline constexpr std::string_view kSelectionProbe{"\0quil-selection-probe\0", 22};

// How long a paste waits for the application to read the pasted text
// before the clipboard is given back, and a capture for the application
// to answer its copy.
inline constexpr std::chrono::milliseconds kPasteReadWait{3000};
inline constexpr std::chrono::milliseconds kCopyWait{500};

struct PasteServices {
  std::function<std::expected<std::unique_ptr<pal::Clipboard>, std::string>()> open_clipboard =
      pal::open_x11_clipboard;
  std::function<std::expected<std::unique_ptr<pal::KeySender>, std::string>()> open_keys =
      pal::open_xtest_key_sender;
  std::function<std::expected<std::unique_ptr<pal::Clipboard>, std::string>()> open_primary =
      pal::open_x11_primary_selection;
};

// Whether a window class is a terminal's: there Control+V types a control
// character, so the text goes on PRIMARY as well and Shift+Insert pastes it.
bool is_terminal_window_class(std::string_view window_class);

class Paster {
 public:
  explicit Paster(PasteServices services = {}) : services_(std::move(services)) {}

  // Writes the text, presses Control+V (Shift+Insert in a terminal, with
  // the text on PRIMARY too), waits for the application to read it (up to
  // kPasteReadWait, then until it asks no more), and gives the clipboard
  // (and PRIMARY) back.
  std::expected<void, PasteError> paste_text_at_cursor(std::string_view text);
  // The selected text (untrimmed); nullopt when nothing, or only white
  // space, is selected.
  std::expected<std::optional<std::string>, PasteError> get_selected_text();
  // Whether synthetic keys can be sent (an X11 display with XTest).
  bool can_send_keys();

 private:
  std::expected<void, PasteError> open_locked();

  PasteServices services_;
  std::mutex clipboard_lock_;  // held for a whole paste or capture
  std::unique_ptr<pal::Clipboard> clipboard_;
  std::unique_ptr<pal::Clipboard> primary_;  // opened for the first terminal
  std::unique_ptr<pal::KeySender> keys_;
};

}  // namespace quil::hotkeys
