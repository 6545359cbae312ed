// How every signal source reaches its service: where its requests go (one
// base address per service, overridable from the environment), the HTTP
// client it holds (a time-out and a user agent), and the one fetch that
// sends a request and reads the reply as text within a size limit.
//
// A fetch fails at one of three steps, and each source words its errors
// from the step (the source's Part gives the prefixes):
//   Send    no answer: the HTTP client's text (time-out, connection, TLS),
//           or the base address's own error when its variable is unusable
//   Status  an answer outside 200-299: "404 Not Found" (code and standard
//           reason phrase); the start of its body is kept beside it
//   Body    the body could not be read whole: "reply larger than N bytes",
//           or the transport's text when the connection broke mid-body
// The text of a body is valid UTF-8: invalid sequences become U+FFFD. No
// error text holds a query string, a header or a body of the request.
//
// Sources give their errors as SourceError: the exact text their Part
// gives, with a kind for the pages (http::status_kind for a failure status,
// Network when nothing answered).
//
// Blocking: a fetch holds its thread until the answer is read or the
// time-out ends it, so sources run on the task runtime, never on the main
// thread. Every type here is safe to share between threads once built.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"
#include "util/error_kind.hpp"
#include "util/retry.hpp"
#include "util/time.hpp"

namespace quil::signals {

// The most bytes of one reply a source reads: ten times the largest page or
// answer these services send, so a page of 10 MB is still read whole.
inline constexpr size_t kMaxReplyBytes = size_t{16} << 20;

// The base addresses, each overridable by its variable (http::base_url's
// rules: https, or http on a loopback address; trailing "/" dropped).
inline constexpr std::string_view kAniListBaseEnv = "QUIL_ANILIST_BASE_URL";
inline constexpr std::string_view kAniListDefaultBase = "https://graphql.anilist.co";
inline constexpr std::string_view kJikanBaseEnv = "QUIL_JIKAN_BASE_URL";
inline constexpr std::string_view kJikanDefaultBase = "https://api.jikan.moe/v4";
inline constexpr std::string_view kGoogleNewsBaseEnv = "QUIL_GOOGLE_NEWS_BASE_URL";
inline constexpr std::string_view kGoogleNewsDefaultBase = "https://news.google.com";
inline constexpr std::string_view kAnnBaseEnv = "QUIL_ANN_BASE_URL";
inline constexpr std::string_view kAnnDefaultBase = "https://www.animenewsnetwork.com";
inline constexpr std::string_view kAnimeSukiBaseEnv = "QUIL_ANIMESUKI_BASE_URL";
inline constexpr std::string_view kAnimeSukiDefaultBase = "https://forums.animesuki.com";
inline constexpr std::string_view kMalBaseEnv = "QUIL_MAL_BASE_URL";
inline constexpr std::string_view kMalDefaultBase = "https://myanimelist.net";
inline constexpr std::string_view kShopBaseEnv = "QUIL_SHOP_BASE_URL";
inline constexpr std::string_view kShopDefaultBase = "https://www.amiami.com";
inline constexpr std::string_view kWebSearchBaseEnv = "QUIL_WEB_SEARCH_BASE_URL";
inline constexpr std::string_view kWebSearchDefaultBase = "https://html.duckduckgo.com";

// The user agents the sources announce themselves with.
inline constexpr std::string_view kApiUserAgent = "Quil/0.1 (overseas-sentinel)";
inline constexpr std::string_view kSafariUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 "
    "Safari/605.1.15";
inline constexpr std::string_view kChromeUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36";

// The clock of the sources that stamp or bound by time.
using Clock = std::function<util::SystemTime()>;
util::SystemTime system_now();

// A source's failure: the text its Part gives, and its kind.
struct SourceError {
  std::string text;
  ErrorKind kind = ErrorKind::Other;
  const std::string& message() const { return text; }
};
inline ErrorKind error_kind(const SourceError& error) { return error.kind; }

template <class T>
using SourceResult = std::expected<T, SourceError>;

// Where one service's requests go.
struct SourceAddress {
  std::string base;                  // no trailing "/"
  std::optional<std::string> error;  // the variable's error: every request fails with it

  // The variable's value when set and usable, else default_url.
  static SourceAddress from_env(std::string_view env_name, std::string_view default_url);
  // An address given by the caller (tests, and callers that hold one).
  static SourceAddress at(std::string base);
};

// The HTTP client of a source: a connection pool with a time-out, and the
// user agent it sends (none when empty).
struct SourceHttp {
  http::Client client;
  std::string user_agent;

  // A client of the source's own; when one cannot be built with the
  // time-out, a default client without time-out and without the user
  // agent, and nothing is reported.
  static SourceHttp own(uint64_t timeout_secs, std::string_view user_agent);
  // The process's shared client for the time-out (http::client), no user agent.
  static SourceHttp shared(uint64_t timeout_secs);
};

struct FetchError {
  enum class Step { Send, Status, Body };
  Step step = Step::Send;
  std::string text;
  http::ErrorKind send_kind = http::ErrorKind::Transport;  // of a Send failure
  int status = 0;                                          // of a Status failure
  std::string body;                                        // of a Status failure, as read (valid UTF-8)

  // The kind a page sees: Network for a Send failure (Other for a refused
  // request), the status's kind, ServiceFailed for a Body failure.
  ErrorKind kind() const;
};

// A source's connection to its service: the address and the client.
class SourceEndpoint {
 public:
  SourceEndpoint(SourceAddress address, SourceHttp http, size_t max_reply_bytes = kMaxReplyBytes);

  const std::string& base() const { return address_.base; }

  // GET of the base address followed by path_and_query, with these headers
  // after the user agent; the body as text.
  std::expected<std::string, FetchError> get(std::string_view path_and_query,
                                             std::vector<http::Header> headers = {}) const;
  // Any request (its url complete); the user agent is put first.
  std::expected<std::string, FetchError> send(http::Request request) const;

 private:
  SourceAddress address_;
  SourceHttp http_;
  size_t max_reply_bytes_;
};

// A SourceError from a fetch, in a source's words: each text has one "{}"
// for the step's text (Status: the status with its reason phrase).
struct StepTexts {
  std::string_view send;
  std::string_view status;
  std::string_view body;
};
SourceError source_error(const FetchError& error, const StepTexts& texts);

}  // namespace quil::signals
