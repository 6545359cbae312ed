#include "util/error_kind.hpp"

#include <ostream>

namespace quil {

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Other: return "other";
    case ErrorKind::NotFound: return "not_found";
    case ErrorKind::NotPermitted: return "not_permitted";
    case ErrorKind::NotConfigured: return "not_configured";
    case ErrorKind::InvalidInput: return "invalid_input";
    case ErrorKind::Busy: return "busy";
    case ErrorKind::Conflict: return "conflict";
    case ErrorKind::KeyRefused: return "key_refused";
    case ErrorKind::PaymentRequired: return "payment_required";
    case ErrorKind::RateLimited: return "rate_limited";
    case ErrorKind::ServiceDown: return "service_down";
    case ErrorKind::Network: return "network";
    case ErrorKind::ServiceFailed: return "service_failed";
    case ErrorKind::Storage: return "storage";
    case ErrorKind::UnknownCommand: return "unknown_command";
  }
  return "other";
}

std::optional<ErrorKind> error_kind_from_name(std::string_view name) {
  for (int k = 0; k <= static_cast<int>(ErrorKind::UnknownCommand); ++k) {
    if (error_kind_name(static_cast<ErrorKind>(k)) == name) return static_cast<ErrorKind>(k);
  }
  return std::nullopt;
}

ErrorKind error_kind_of_status(int status) {
  if (status == 401 || status == 403) return ErrorKind::KeyRefused;
  if (status == 402) return ErrorKind::PaymentRequired;
  if (status == 429) return ErrorKind::RateLimited;
  if (status >= 500 && status <= 599) return ErrorKind::ServiceDown;
  return ErrorKind::ServiceFailed;
}

CommandError status_error(int status, std::string text) {
  return CommandError{error_kind_of_status(status), std::move(text), "http_" + std::to_string(status)};
}

CommandError CommandError::with_text(std::string text) const {
  CommandError out = *this;
  out.text_ = std::move(text);
  return out;
}

CommandError CommandError::prefixed(std::string_view context) const {
  std::string text(context);
  text += text_;
  return with_text(std::move(text));
}

std::ostream& operator<<(std::ostream& out, const CommandError& error) {
  out << error.text() << " [" << error_kind_name(error.kind);
  if (!error.code.empty()) out << " " << error.code;
  return out << "]";
}

}  // namespace quil
