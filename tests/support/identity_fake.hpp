// A loopback stand-in of the backend's identity service (GoTrue under
// /auth/v1) for the account tests: users with passwords, short-lived access
// tokens on the fake's own clock, single-use refresh tokens, sessions that
// a sign-out revokes (their tokens are refused from then on), recovery
// codes, and Google sign-in through the PKCE flow (the authorize page
// redirects to redirect_to with a code; the code exchange checks the
// verifier against the challenge).
//
// Every request must carry "apikey" with the fake's public key (else 401).
// Error answers have the service's shapes: 400 {"error":"invalid_grant",
// "error_description":"Invalid login credentials"} for a wrong password,
// 422 for a second sign-up of one address, 403 for a wrong recovery code,
// 401 for a refused bearer token.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "support/fake_http_server.hpp"

namespace quil::testing {

class IdentityFake {
 public:
  static constexpr std::string_view kAnonKey = "anon-test-key";

  // clock: the fake's "now" in seconds since 1970; tokens expire
  // lifetime_secs after they are issued.
  explicit IdentityFake(std::function<int64_t()> clock, int64_t lifetime_secs = 120);

  std::string url() const { return server_.url(); }
  FakeHttpServer& server() { return server_; }

  // Adds a confirmed user; answers its id.
  std::string add_user(const std::string& email, const std::string& password);
  // The address the Google consent screen signs in as.
  void set_google_user(const std::string& email);
  // The code last e-mailed to the address by /recover.
  std::optional<std::string> recovery_code(const std::string& email) const;
  // Whether the address's password is now this one.
  bool password_is(const std::string& email, const std::string& password) const;
  // What the Google consent screen and the authorize endpoint do for a
  // browser sent to authorize_url (/auth/v1/authorize?provider=google&
  // redirect_to=...&code_challenge=...&code_challenge_method=S256): issue a
  // one-time code bound to the challenge and answer the address the
  // browser is redirected to: redirect_to with "code=<code>" added to its
  // query. nullopt when the address lacks those parameters.
  std::optional<std::string> google_consent(const std::string& authorize_url);
  // Run in each refresh-token grant after its answer is made and before it
  // is sent (the test may block there); runs on the server's thread.
  void on_refresh(std::function<void()> hook);
  // Requests seen for a path (and grant_type, for /token).
  size_t count(const std::string& path, const std::string& grant = "") const;
  // Whether the session of this access or refresh token was signed out.
  bool revoked(const std::string& token) const;
  // The e-mail of the user whose access token this is, while it is valid
  // (issued here, not expired, not signed out); for fakes of services that
  // accept the backend's tokens.
  std::optional<std::string> access_token_user(const std::string& token) const;

 private:
  struct User {
    std::string id;
    std::string password;
  };
  struct Token {
    std::string session;
    std::string user_email;
    int64_t expires_at = 0;  // access tokens only
    bool used = false;       // refresh tokens only
  };

  FakeResponse issue(const std::string& email, const std::string& session);  // a token answer
  FakeResponse refresh(const std::string& refresh_token);
  FakeResponse handle_token(const FakeRequest& request);
  FakeResponse handle(const std::string& path, const FakeRequest& request);
  std::optional<std::string> bearer_user(const FakeRequest& request) const;  // under mutex_

  std::function<int64_t()> clock_;
  int64_t lifetime_secs_;
  mutable std::mutex mutex_;
  std::map<std::string, User> users_;             // by e-mail
  std::map<std::string, Token> access_, refresh_;  // by token text
  std::set<std::string> revoked_sessions_;
  std::map<std::string, std::string> recovery_codes_;  // e-mail -> code
  std::map<std::string, std::string> pkce_codes_;      // auth code -> challenge
  std::string google_email_ = "google-user@example.com";
  std::function<void()> refresh_hook_;
  int next_ = 0;
  FakeHttpServer server_;
};

}  // namespace quil::testing
