// Handing a meeting to the user's own tools instead of the backend: a
// mailto address for the mail program, and the system clipboard. Nothing
// here talks to a service, writes the store or logs. The export's commands
// (exports/commands.hpp) render the meeting and hand it over the same way.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "util/error_kind.hpp"

namespace quil::share {

// "mailto:<to>?subject=<subject>&body=<body>". The subject and body are
// percent-encoded as query values (a blank %20, a line break %0A); so is
// the recipient, whose "@" stays readable, so "?", "&", "#" or "," in it
// can neither add a recipient or header nor change the body. Never fails.
std::string share_via_email(std::string_view to, std::string_view subject, std::string_view body);

// Replaces the clipboard's content with text, as plain text, which stays
// offered after the call. Errors: "Failed to access clipboard: <why>"
// (NotConfigured, code "unavailable": this desktop gives no clipboard),
// "Failed to set clipboard text: <why>". Thread-safe.
std::expected<void, CommandError> share_via_clipboard(std::string_view text);

}  // namespace quil::share
