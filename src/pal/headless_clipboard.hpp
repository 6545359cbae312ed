// The clipboard of a run without a display (`quil --headless`): the text
// copied last, kept in memory for the life of the process. When the
// environment names a file in QUIL_HEADLESS_CLIPBOARD_FILE, each copy also
// replaces that file (0600), so automation driving the headless run can
// read what the user would have pasted. Safe from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quil::pal {

// From now on the process's clipboard is this one (Platform::headless()).
void use_headless_clipboard();
bool headless_clipboard_in_use();

// Keeps text as the clipboard's content (and writes the file, when named).
// Error: "write <path>: <system error>"; the text is kept all the same.
std::expected<void, std::string> headless_clipboard_write(std::string_view text);

// The text copied last; none before the first copy.
std::optional<std::string> headless_clipboard_text();

}  // namespace quil::pal
