// What kind of failure an error is, beside its text: the pages choose the
// sentence they show a person by kind, never by matching the English text.
// Every module's error type can say its kind; the command result carries it
// to the page (CommandError). Plain values; safe from any thread.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace quil {

enum class ErrorKind {
  Other,            // no kind given (the default of a plain text)
  NotFound,         // the record or file asked for does not exist
  NotPermitted,     // refused: not signed in, not allowed from this page or for this account
  NotConfigured,    // a key, account or setting the work needs is missing
  InvalidInput,     // the arguments or the user's input are wrong
  Busy,             // the same work is already running
  Conflict,         // something else holds what was asked for (keys another application grabbed, a newer copy)
  KeyRefused,       // an outside service refused the key (HTTP 401, 403)
  PaymentRequired,  // an outside service wants payment or credit (HTTP 402)
  RateLimited,      // an outside service's rate limit (HTTP 429)
  ServiceDown,      // an outside service's own failure (HTTP 5xx)
  Network,          // no answer: connection, name lookup, TLS or time-out
  ServiceFailed,    // any other failure answer of an outside service
  Storage,          // this device's own store could not be opened, read or written
  UnknownCommand,   // no command of that name in this build, or none of the work it names (a feature left out)
};

// The kind's name as pages see it: "other", "not_found", "not_permitted",
// "not_configured", "invalid_input", "busy", "conflict", "key_refused",
// "payment_required", "rate_limited", "service_down", "network",
// "service_failed", "storage", "unknown_command".
std::string_view error_kind_name(ErrorKind kind);
// The kind of one of those names, as a stored failure kept it; nullopt for
// any other text.
std::optional<ErrorKind> error_kind_from_name(std::string_view name);

// The kind of an outside service's failure status: 401 and 403 KeyRefused,
// 402 PaymentRequired, 429 RateLimited, 5xx ServiceDown, any other
// ServiceFailed.
ErrorKind error_kind_of_status(int status);

// An error as a command answers it: its display text, with its kind beside
// it. It holds the text rather than being one, so no copy or conversion into
// a plain string drops the kind unseen: reading it as text is explicit
// (text()). Built implicitly from a text (kind Other): a handler may still
// answer std::unexpected("text"); give the kind where the failure has one:
// std::unexpected(CommandError{ErrorKind::NotFound, text}).
//
// code: where one kind covers failures a page tells apart, a short name of
// the one it is ("http_404" for an outside service's status, see
// status_error; "already_registered", ...), documented where it is made.
// "unavailable" (with NotConfigured): a part of the program this one was
// started without (no tray, no capture), which the pages say alike.
// Empty when the kind says it all. Hosts pass it to the pages beside the
// kind.
struct CommandError {
  ErrorKind kind = ErrorKind::Other;
  std::string code;

  CommandError() = default;
  CommandError(ErrorKind k, std::string t) : kind(k), text_(std::move(t)) {}
  CommandError(ErrorKind k, std::string t, std::string c) : kind(k), code(std::move(c)), text_(std::move(t)) {}
  CommandError(std::string t) : text_(std::move(t)) {}  // NOLINT: implicit on purpose
  CommandError(const char* t) : text_(t) {}             // NOLINT: implicit on purpose

  const std::string& text() const { return text_; }
  const std::string& message() const { return text_; }

  // The same failure (its kind, code and all else beside the text) told in
  // other words: a text with a secret taken out, say.
  CommandError with_text(std::string text) const;
  // The same failure with context before its text:
  // error.prefixed("Export failed: ").
  CommandError prefixed(std::string_view context) const;

  // Equal in kind, code and text. A plain text is no CommandError: compare
  // text() with it.
  bool operator==(const CommandError&) const = default;
  bool operator==(std::string_view) const = delete;
  bool operator==(const char*) const = delete;

 private:
  std::string text_;
};

// Its text, kind's name and code, for test failure messages:
// "text [not_found]", "text [service_down http_503]".
std::ostream& operator<<(std::ostream& out, const CommandError& error);

// An outside service's failure answer: the kind of its status
// (error_kind_of_status) and the code "http_<status>".
CommandError status_error(int status, std::string text);

// A module's error as a command answers it: its message() with its kind,
// and its code where the module gives one. The module gives the kind with a
// free function error_kind(const E&), and a code with error_code(const E&),
// found beside E.
template <class E>
CommandError command_error(const E& error) {
  if constexpr (requires { error_code(error); }) {
    return CommandError{error_kind(error), std::string(error.message()), std::string(error_code(error))};
  } else {
    return CommandError{error_kind(error), std::string(error.message())};
  }
}

}  // namespace quil
