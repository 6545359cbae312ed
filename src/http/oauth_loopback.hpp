// The OAuth redirect of an installed application: the user signs in in the
// system browser, and the browser is sent back to a one-shot HTTP listener
// on this machine's loopback address (RFC 8252), carrying the authorization
// code. PKCE (RFC 7636, method S256) and a random `state` make sure only
// the browser we sent gets its code accepted.
//
//   auto pkce = http::make_pkce();
//   auto state = http::random_state();
//   auto listener = http::OAuthLoopback::bind(0, "/oauth/callback", state);
//   ... open the provider's page with listener->redirect_uri() ...
//   auto callback = std::move(*listener).wait({}, stop_token);
//
// The listener takes only GET <path>?...state=<exact state>... ; any other
// request (a favicon, a port probe, a foreign process guessing) gets a small
// 400 page and the wait goes on. A connection that sends no complete request
// head within the idle time is dropped, and when every slot is taken a new
// connection replaces the oldest, so local sockets held open without a word
// cannot keep the browser's callback out. The wait ends on the accepted
// callback, on the total time-out, or when the stop token is triggered, and
// the port is free again whenever wait returns.
//
// Thread-safety: one listener is used by one thread; the free functions are
// safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quil::http {

// A PKCE pair: the verifier is 32 random bytes and the challenge the SHA-256
// of the verifier's text, both base64url without padding (43 characters).
struct Pkce {
  std::string verifier;
  std::string challenge;
};
Pkce make_pkce();

// The S256 challenge of a verifier (what a token endpoint checks).
std::string pkce_challenge(std::string_view verifier);

// 32 random bytes as base64url without padding, for the `state` parameter.
std::string random_state();

// A query value as a browser sent it, decoded once: "+" is a space, %XX a
// byte; a malformed escape stays as written. The callback's parameters are
// decoded so; a code the user copies from the address bar is too.
std::string query_decode(std::string_view text);

// The accepted callback: its query, decoded, in arrival order.
struct OAuthCallback {
  std::vector<std::pair<std::string, std::string>> params;

  // The first value of the key, if the query has it.
  std::optional<std::string> param(std::string_view key) const;
  // The "code" parameter (present and non-empty in every accepted callback).
  std::string code() const;
};

struct OAuthWaitError {
  enum class Kind {
    Denied,     // the provider redirected with "error": detail is its value
    TimedOut,   // no accepted callback within the total time
    Cancelled,  // the stop token was triggered
    Failed,     // the listener itself failed (accept or poll): detail says why
  };
  Kind kind = Kind::Failed;
  std::string detail;
  const std::string& message() const { return detail; }
};

struct OAuthWaitOptions {
  // The whole wait ends after this long.
  std::chrono::milliseconds total{300'000};
  // A connection that has not sent its request head within this long is closed.
  std::chrono::milliseconds idle{2'000};
  // The HTML body the browser gets with status 200 when the code arrives.
  std::string success_html = "<!doctype html><meta charset=\"utf-8\"><title>Quil</title><p>Quil に戻ります。</p>";
  // The heading of the 400 page shown when the provider sends an error;
  // the error value follows it, HTML-escaped.
  std::string failure_heading = "認証に失敗しました";
  // When set, runs on the accepted callback while the browser waits (the
  // code exchange): the success page is sent only when it succeeds;
  // otherwise the browser gets the failure page with its text. Either way
  // wait returns the callback, and the caller knows the outcome from here.
  std::function<std::expected<void, std::string>(const OAuthCallback&)> complete;
};

class OAuthLoopback {
 public:
  // Listens on 127.0.0.1:port (0: a port the system picks) for `path`
  // (starting with "/") with this state. Error: "cannot listen on
  // 127.0.0.1:<port>: <system error>" (for example a port already in use).
  static std::expected<OAuthLoopback, std::string> bind(uint16_t port, std::string path, std::string state);

  OAuthLoopback(OAuthLoopback&& other) noexcept;
  OAuthLoopback& operator=(OAuthLoopback&& other) noexcept;
  OAuthLoopback(const OAuthLoopback&) = delete;
  OAuthLoopback& operator=(const OAuthLoopback&) = delete;
  ~OAuthLoopback();

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port><path>": a literal loopback address, so a name
  // that resolves elsewhere (or to ::1, where another program may listen)
  // never receives the code.
  std::string redirect_uri() const;

  // Serves the listener until a request on the path carries the exact
  // state and either "code" (answered with the success page) or "error"
  // (answered with the failure page, then Denied). Closes the listener,
  // and every connection still open, before returning.
  std::expected<OAuthCallback, OAuthWaitError> wait(const OAuthWaitOptions& options, std::stop_token stop) &&;

 private:
  OAuthLoopback(int fd, uint16_t port, std::string path, std::string state);
  void close_listener();

  int fd_ = -1;
  uint16_t port_ = 0;
  std::string path_;
  std::string state_;
};

}  // namespace quil::http
