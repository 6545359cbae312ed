#include "signals/fetch.hpp"

#include <fmt/format.h>

#include "http/base_url.hpp"
#include "http/shared_clients.hpp"
#include "http/status.hpp"
#include "util/utf8.hpp"

namespace quil::signals {

util::SystemTime system_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

SourceAddress SourceAddress::from_env(std::string_view env_name, std::string_view default_url) {
  auto base = http::base_url(env_name, default_url);
  if (!base) return SourceAddress{.base = std::string(default_url), .error = base.error()};
  return SourceAddress{.base = std::move(*base)};
}

SourceAddress SourceAddress::at(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return SourceAddress{.base = std::move(base)};
}

SourceHttp SourceHttp::own(uint64_t timeout_secs, std::string_view user_agent) {
  auto built = http::Client::build(timeout_secs);
  if (!built) return SourceHttp{};  // the default client: no time-out, no user agent
  return SourceHttp{.client = std::move(*built), .user_agent = std::string(user_agent)};
}

SourceHttp SourceHttp::shared(uint64_t timeout_secs) { return SourceHttp{.client = http::client(timeout_secs)}; }

ErrorKind FetchError::kind() const {
  switch (step) {
    case Step::Send:
      return send_kind == http::ErrorKind::InvalidRequest || send_kind == http::ErrorKind::Cancelled
                 ? ErrorKind::Other
                 : ErrorKind::Network;
    case Step::Status: return http::status_kind(status);
    case Step::Body: return ErrorKind::ServiceFailed;
  }
  return ErrorKind::Other;
}

SourceEndpoint::SourceEndpoint(SourceAddress address, SourceHttp http, size_t max_reply_bytes)
    : address_(std::move(address)), http_(std::move(http)), max_reply_bytes_(max_reply_bytes) {}

std::expected<std::string, FetchError> SourceEndpoint::get(std::string_view path_and_query,
                                                           std::vector<http::Header> headers) const {
  http::Request request = http::Request::get(address_.base + std::string(path_and_query));
  request.headers = std::move(headers);
  return send(std::move(request));
}

std::expected<std::string, FetchError> SourceEndpoint::send(http::Request request) const {
  if (address_.error) {
    return std::unexpected(
        FetchError{.step = FetchError::Step::Send, .text = *address_.error, .send_kind = http::ErrorKind::InvalidRequest});
  }
  if (!http_.user_agent.empty()) request.headers.insert(request.headers.begin(), {"User-Agent", http_.user_agent});
  // The body is taken chunk by chunk so that a reply past the limit stops
  // being read there, as a body that could not be read.
  std::string body;
  bool too_large = false;
  const size_t limit = max_reply_bytes_;
  auto reply = http_.client.stream(request, [&](std::string_view chunk) {
    if (chunk.size() > limit - std::min(limit, body.size())) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  });
  if (too_large) {
    return std::unexpected(
        FetchError{.step = FetchError::Step::Body, .text = fmt::format("reply larger than {} bytes", limit)});
  }
  if (!reply) {
    // A connection that broke after the body began is a body that could not be read.
    const auto step = body.empty() ? FetchError::Step::Send : FetchError::Step::Body;
    return std::unexpected(FetchError{.step = step, .text = reply.error().detail, .send_kind = reply.error().kind});
  }
  if (!reply->success()) {
    return std::unexpected(FetchError{.step = FetchError::Step::Status,
                                      .text = http::status_text(reply->status),
                                      .status = reply->status,
                                      .body = util::utf8_sanitize(reply->body)});
  }
  return util::utf8_sanitize(body);
}

SourceError source_error(const FetchError& error, const StepTexts& texts) {
  std::string_view format = error.step == FetchError::Step::Send     ? texts.send
                            : error.step == FetchError::Step::Status ? texts.status
                                                                     : texts.body;
  return SourceError{.text = fmt::format(fmt::runtime(format), error.text), .kind = error.kind()};
}

}  // namespace quil::signals
