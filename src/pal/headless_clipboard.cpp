#include "pal/headless_clipboard.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "util/private_files.hpp"

namespace quil::pal {
namespace {

std::atomic<bool> headless_clipboard_on{false};

struct HeadlessClipboardText {
  std::mutex mutex;
  std::optional<std::string> text;
};

HeadlessClipboardText& headless_clipboard_state() {
  static HeadlessClipboardText state;
  return state;
}

}  // namespace

void use_headless_clipboard() { headless_clipboard_on.store(true); }

bool headless_clipboard_in_use() { return headless_clipboard_on.load(); }

std::expected<void, std::string> headless_clipboard_write(std::string_view text) {
  HeadlessClipboardText& state = headless_clipboard_state();
  std::lock_guard lock(state.mutex);
  state.text = std::string(text);
  const char* file = std::getenv("QUIL_HEADLESS_CLIPBOARD_FILE");
  if (file == nullptr || *file == '\0') return {};
  return util::write_private_file(file, text);
}

std::optional<std::string> headless_clipboard_text() {
  HeadlessClipboardText& state = headless_clipboard_state();
  std::lock_guard lock(state.mutex);
  return state.text;
}

}  // namespace quil::pal
