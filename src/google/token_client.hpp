// Google's OAuth token endpoint (QUIL_GOOGLE_OAUTH_BASE_URL): the exchange
// of a sign-in code, the refresh of an access token, the revocation, and
// when a stored access token is still good. The one client of it, for the
// calendar accounts and for Drive and Sheets alike.
//
// A failure keeps what the caller needs to decide and to show: a fault
// (no answer, the grant revoked, another refusal, an answer that is no
// token), its ErrorKind, and a short text of the caller's wording with
// Google's error code ("invalid_grant", "invalid_client", ...) but never
// the answer's body. Tokens never reach a log line or an error text.
//
// Each call blocks for at most the client's time-out; no lock is taken.
// Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/error_kind.hpp"

namespace quil::google {

// The token endpoint's answer.
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  uint64_t expires_in = 0;
  std::string token_type;
};
// Reads a token answer: access_token, expires_in and token_type required.
std::expected<TokenResponse, std::string> parse_token_response(std::string_view body);

enum class TokenFault {
  NoAnswer,      // connection, name lookup, TLS or time-out
  GrantRevoked,  // invalid_grant: the refresh token (or code) is expired or revoked; consent is needed again
  Refused,       // any other error answer (a wrong client id or secret, a bad request, Google's own failure)
  Malformed,     // a success answer that is no token
};

// The caller's three wordings of a failure, each followed by its detail:
// "<no_answer>: <transport error>", "<refused> (<status> <reason>)[: <code>]",
// "<malformed>: <reason>".
struct TokenTexts {
  std::string_view no_answer;
  std::string_view refused;
  std::string_view malformed;
};

struct TokenError {
  TokenFault fault = TokenFault::Refused;
  // NoAnswer: the transport's kind; GrantRevoked: KeyRefused; Refused: the
  // status's kind; Malformed: ServiceFailed.
  ErrorKind kind = ErrorKind::ServiceFailed;
  std::string text;

  const std::string& message() const { return text; }
};
inline ErrorKind error_kind(const TokenError& error) { return error.kind; }

// The OAuth client the application signs in as.
struct OAuthApp {
  std::string_view client_id;
  std::string_view client_secret;
};

class TokenClient {
 public:
  // oauth_base: the token host without a trailing "/"; timeout in seconds.
  TokenClient(std::string oauth_base, uint64_t timeout_secs);

  // POST /token, grant_type=authorization_code, with the PKCE verifier
  // (left out when empty).
  std::expected<TokenResponse, TokenError> exchange_code(const OAuthApp& app, std::string_view code,
                                                         std::string_view verifier, std::string_view redirect_uri,
                                                         const TokenTexts& texts) const;

  // POST /token, grant_type=refresh_token.
  std::expected<TokenResponse, TokenError> refresh(const OAuthApp& app, std::string_view refresh_token,
                                                   const TokenTexts& texts) const;

  // POST /revoke with the token; the answer and any failure are ignored.
  void revoke(std::string_view token) const;

 private:
  std::expected<TokenResponse, TokenError> post_token(std::string body, const TokenTexts& texts) const;

  std::string base_;
  uint64_t timeout_secs_;
};

// True when an access token expiring at expiry (Unix seconds) is used as
// it is at now: more than 60 seconds remain.
constexpr bool token_is_fresh(int64_t expiry, int64_t now) { return now < expiry - 60; }

}  // namespace quil::google
