#include "share/handoff.hpp"

#include "exports/commands.hpp"
#include "exports/share.hpp"

namespace quil::share {

std::string share_via_email(std::string_view to, std::string_view subject, std::string_view body) {
  return exports::mailto_link(to, subject, body);
}

std::expected<void, CommandError> share_via_clipboard(std::string_view text) {
  // One clipboard for the process: on X11 the text is offered only while
  // its owner lives, so the owner outlives the call.
  static const exports::ClipboardWriter clipboard = exports::desktop_clipboard();
  return clipboard(text);
}

}  // namespace quil::share
