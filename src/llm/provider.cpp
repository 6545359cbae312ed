#include "llm/provider.hpp"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace quil::llm {

namespace {
constexpr size_t kShownBodyChars = 300;
}

LlmError LlmError::api(int status, std::string body) {
  LlmError error{Kind::ApiError};
  error.status = static_cast<uint16_t>(status);
  error.body = std::move(body);
  return error;
}

LlmError LlmError::rate_limited(std::optional<uint64_t> retry_after) {
  LlmError error{Kind::RateLimited};
  error.retry_after_sec = retry_after;
  return error;
}

LlmError LlmError::from(const http::Error& error) {
  switch (error.kind) {
    case http::ErrorKind::Timeout:
      return timeout();
    case http::ErrorKind::Transport:
      return network(error.detail);
    default:
      return other(error.detail);
  }
}

std::string LlmError::message() const {
  switch (kind) {
    case Kind::AuthError:
      return "auth error: " + text;
    case Kind::NetworkError:
      return "network error: " + text;
    case Kind::ApiError:
      return fmt::format("api error {}: {}", status, util::utf8_truncate(body, kShownBodyChars));
    case Kind::RateLimited:
      return retry_after_sec ? fmt::format("rate limited (retry after {}s)", *retry_after_sec) : "rate limited";
    case Kind::Timeout:
      return "request timeout";
    case Kind::ParseError:
      return "parse error: " + text;
    case Kind::UnknownModel:
      return "unknown model: " + text;
    case Kind::NotConfigured:
    case Kind::Other:
      break;
  }
  return text;
}

std::string fallback_date_title() { return fallback_date_title(std::time(nullptr)); }

std::string fallback_date_title(std::time_t at) {
  std::tm local{};
  localtime_r(&at, &local);
  return fmt::format("{}年{}月{}日の会議", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

quil::ErrorKind error_kind(const LlmError& error) {
  switch (error.kind) {
    case LlmError::Kind::AuthError:
    case LlmError::Kind::NotConfigured:
      return ErrorKind::NotConfigured;
    case LlmError::Kind::NetworkError:
    case LlmError::Kind::Timeout:
      return ErrorKind::Network;
    case LlmError::Kind::ApiError:
      return error_kind_of_status(error.status);
    case LlmError::Kind::RateLimited:
      return ErrorKind::RateLimited;
    case LlmError::Kind::ParseError:
      return ErrorKind::ServiceFailed;
    default:
      return ErrorKind::Other;
  }
}

}  // namespace quil::llm
