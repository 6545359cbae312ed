// The HTTP client every outside-service client uses (libcurl underneath).
//
// A Client is a cheap, copyable handle to one connection pool with one
// setting: the total time-out of a request, counted from the start of
// connecting until the whole body is read. Copies share the pool, so
// requests made through any copy reuse kept-alive connections. A Client may
// be used from any number of threads at once.
//
// Defaults, the same for every client: redirects followed only within the
// request's own scheme, host and port (at most 10), since the request's
// keys and body would go along to wherever a redirect points; proxies from
// the usual environment variables, the system trust store, no default
// headers beyond curl's "Accept: */*", no user-agent, no "Expect:
// 100-continue". Only http and https URLs are fetched.
//
// What a reply may cost is bounded: a success body kept in memory ends the
// request once it passes the request's max_reply_bytes, and of any other
// status only the first kMaxErrorBodyBytes are kept (the rest is not read),
// so a hostile or broken service cannot exhaust memory.
//
// Most callers take a shared client from http::client(timeout_secs)
// (shared_clients.hpp) instead of building their own.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error_kind.hpp"
#include "util/json.hpp"

namespace quil::http {

// The most bytes of a success body a request keeps unless it says otherwise:
// room for the transcript of a four-hour meeting with word timings many
// times over, and far beyond any language-model answer.
inline constexpr size_t kMaxReplyBytes = size_t{64} << 20;
// Of a failure status's body only this much is kept: enough for any
// service's error document, and error texts quote a short excerpt of it.
inline constexpr size_t kMaxErrorBodyBytes = size_t{64} << 10;

enum class ErrorKind {
  // No usable answer: connect, TLS, DNS, read failures (curl's message);
  // "redirect to another address refused (HTTP <status> <reason>)";
  // "connection to an unchecked address refused"; "reply
  // larger than <n> bytes"; "out of memory while reading the reply".
  Transport,
  Timeout,         // the client's time-out ran out
  Cancelled,       // the caller's token or chunk callback stopped the request
  InvalidRequest,  // refused before sending: bad method or header
};

struct Error {
  ErrorKind kind = ErrorKind::Transport;
  // The display text: curl's own message for Transport and Timeout, "request
  // cancelled" for Cancelled. Never contains the URL's query, a header value
  // or a body.
  std::string detail;
  const std::string& message() const { return detail; }
};

// What a failed request means to the person who asked: no answer (Transport,
// Timeout) is Network; a cancelled or refused request Other.
quil::ErrorKind error_kind(const Error& error);
// What a service's failure status means (util/error_kind.hpp): 401 and 403
// KeyRefused, 402 PaymentRequired, 429 RateLimited, 5xx ServiceDown, any
// other ServiceFailed. Service clients give their errors this kind.
quil::ErrorKind status_kind(int status);

struct Header {
  std::string name;
  std::string value;
};

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string data;            // the content, unless `file` is set; sent from here, not copied
  std::filesystem::path file;  // when set, the content is read from this file while sending
  std::string filename;        // the part's file name; for a `file` part the default is its base name
  std::string content_type;    // the part's Content-Type; empty: none for fields, curl's guess for files
};

// A body read piece by piece while it is sent, so a large file never has
// to fit in memory. read fills up to `max` bytes of `buffer` and answers
// how many it wrote, 0 at the end; nullopt stops the request (a read
// failure: the request ends as a Transport error "the request body could
// not be read"). rewind starts the body again when the transfer must send
// it anew (a redirect); empty or false stops the request. Both are called
// on the sending thread only and must not throw.
struct StreamedBody {
  uint64_t size = 0;  // sent as Content-Length
  std::function<std::optional<size_t>(char* buffer, size_t max)> read;
  std::function<bool()> rewind;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // sent in this order
  // Nothing, raw bytes, multipart parts, or a body read while sending.
  std::variant<std::monostate, std::string, std::vector<FormPart>, StreamedBody> content;
  // A success body kept in memory (send) may have at most this many bytes.
  size_t max_reply_bytes = kMaxReplyBytes;
  // Limits of this request on top of the client's total time-out (0: none):
  // the time to set up the connection, and the longest time without a byte
  // moving either way. A long upload uses these with a client without a
  // total time-out, so it may take as long as it keeps moving.
  uint64_t connect_timeout_secs = 0;
  uint64_t idle_timeout_secs = 0;
  // For addresses that came from outside (http/outbound_guard.hpp builds
  // such requests; other callers keep these defaults). When not empty, the
  // URL's host name is resolved to these numeric addresses only, a
  // connection to any other address is refused (Transport "connection to an
  // unchecked address refused") and no kept-alive connection is reused.
  std::vector<std::string> pinned_addresses;
  // false: a 3xx is the answer, returned as a Response; nothing is followed.
  bool follow_redirects = true;
  // false: no proxy, whatever the environment names.
  bool use_proxy = true;

  static Request get(std::string url);
  static Request post(std::string url);
  static Request put(std::string url);
  static Request patch(std::string url);
  static Request del(std::string url);

  // Adds a header (an empty value is sent as an empty value).
  Request& header(std::string name, std::string value);
  // Compact JSON body (invalid UTF-8 replaced by U+FFFD) with
  // Content-Type "application/json", replacing any Content-Type set before.
  Request& json(const nlohmann::json& value);
  // The same for an ordered document, keeping its key order.
  template <std::same_as<nlohmann::ordered_json> Ordered>
  Request& json(const Ordered& value) {
    return bytes(compact_json(value), "application/json");
  }
  // Raw body. With a content type, Content-Type is set to it; without one
  // the request carries no Content-Type unless a header gives it.
  Request& bytes(std::string data, std::string content_type = "");
  // multipart/form-data body. Its Content-Type (with the boundary) is
  // always curl's; a Content-Type header of the caller is not sent.
  Request& form(std::vector<FormPart> parts);
  // A streamed body, with Content-Type set to content_type when given.
  Request& streamed(StreamedBody body, std::string content_type = "");
};

struct Response {
  int status = 0;
  // The reason phrase of the final status line as the server sent it; the
  // standard phrase when it sent none (HTTP/2). Error texts that show a
  // status use status_text(status) from status.hpp instead.
  std::string reason;
  std::vector<Header> headers;  // the final response's headers, in arrival order
  std::string body;

  bool success() const { return status >= 200 && status <= 299; }
  // The first header with this name, compared without letter case.
  std::optional<std::string> header(std::string_view name) const;
};

// Stops requests from any thread. Copies share one flag; once cancelled,
// stays cancelled. A request notices within about 100 ms.
class CancelToken {
 public:
  CancelToken();
  void cancel() const;
  bool cancelled() const;

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Puts the requests this thread sends while the scope lives under token as
// well, on top of any token a request is sent with: work that calls
// service clients which take no token (a meeting's follow-up steps) is
// stopped from outside through it. Scopes nest; the innermost counts. Lives
// on the stack of the thread it was made on.
class CancelScope {
 public:
  explicit CancelScope(const CancelToken& token);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

  // The innermost scope's token on this thread; null outside every scope.
  static const CancelToken* current();

 private:
  const CancelToken* outer_;
};

// Waits d, or less once the thread's scope is cancelled (noticed within
// about 100 ms): the pause of a client between two tries.
void sleep_unless_cancelled(std::chrono::milliseconds d);

// Receives body bytes as they arrive; returns false to cancel the request.
// An exception thrown here ends the request and reaches send's caller.
using ChunkSink = std::function<bool(std::string_view chunk)>;

namespace detail {
struct Pool;
}

class Client {
 public:
  // A client without time-out and with a pool of its own. Never fails.
  Client();

  // A client whose requests time out after timeout_secs seconds (0: never).
  // Fails only when libcurl cannot set up its shared caches.
  static std::expected<Client, Error> build(uint64_t timeout_secs);

  uint64_t timeout_secs() const;

  // Sends the request and reads the whole answer. Any status is a Response
  // (a failure status's body cut to kMaxErrorBodyBytes); a missing answer,
  // a redirect to another scheme, host or port, and a success body over
  // max_reply_bytes are Errors. No exception of the client's own escapes,
  // and after any failure the client stays usable. Thread-safe.
  std::expected<Response, Error> send(const Request& request) const;
  std::expected<Response, Error> send(const Request& request, const CancelToken& cancel) const;

  // Like send, but a success (2xx) body goes to on_chunk chunk by chunk as
  // it arrives and the returned body is empty. Any other status's body is
  // collected into the Response instead, so the caller can report it.
  std::expected<Response, Error> stream(const Request& request, const ChunkSink& on_chunk) const;
  std::expected<Response, Error> stream(const Request& request, const ChunkSink& on_chunk,
                                        const CancelToken& cancel) const;

  // True when both handles use the same pool.
  friend bool operator==(const Client& a, const Client& b) { return a.pool_ == b.pool_; }

 private:
  explicit Client(std::shared_ptr<detail::Pool> pool);
  std::expected<Response, Error> perform(const Request& request, const ChunkSink* on_chunk,
                                         const CancelToken* cancel) const;

  std::shared_ptr<detail::Pool> pool_;
};

}  // namespace quil::http
