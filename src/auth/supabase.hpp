// The identity service (GoTrue, under /auth/v1 of the backend) as the
// account commands use it: password sign-in, sign-up, the session refresh,
// the password reset by e-mailed code, the Google code exchange and the
// sign-out.
//
// Every request carries "apikey" with the public key; only those made for a
// signed-in user add "Authorization: Bearer <access token>". Each operation
// answers its result or one error text built from its own three patterns:
// "<op> request failed: <transport failure>" (nothing answered),
// "<op> failed (<status> <reason>): <answer body>" (a status outside
// 200..299) and "failed to parse <op> response: <reader's text>" (a token
// answer that is not one). No password, code or token ever appears in an
// error text or a log line.
//
// SupabaseAuth is a plain value: copy it out of AuthClientState, release
// the lock, then call. Every operation blocks for up to the client's
// time-out and may be called from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "auth/session.hpp"
#include "http/client.hpp"
#include "util/guarded.hpp"

namespace quil::auth {

// The identity calls' total time-out.
inline constexpr uint64_t kIdentityTimeoutSecs = 30;

class SupabaseAuth {
 public:
  // base_url with every trailing "/" removed; anon_key as given; the shared
  // 30-second client unless one is given.
  SupabaseAuth(std::string_view base_url, std::string anon_key);
  SupabaseAuth(std::string_view base_url, std::string anon_key, http::Client client);

  const std::string& base_url() const { return base_url_; }
  const std::string& anon_key() const { return anon_key_; }

  // POST /auth/v1/token?grant_type=refresh_token {"refresh_token"}.
  // Errors: "refresh request failed: ...", "refresh failed (...): ...",
  // "failed to parse refresh response: ...".
  std::expected<AuthSession, CommandError> refresh_session(std::string_view refresh_token) const;

  // POST /auth/v1/token?grant_type=password {"email","password"}; "sign_in ...".
  std::expected<AuthSession, CommandError> sign_in_email(std::string_view email, std::string_view password) const;
  // POST /auth/v1/signup {"email","password"}; "sign_up ...". An answer
  // without tokens (a sign-up waiting for a confirmation e-mail) fails as
  // unreadable.
  std::expected<AuthSession, CommandError> sign_up_email(std::string_view email, std::string_view password) const;
  // POST /auth/v1/recover {"email"}; "password reset ..."; the body is not read.
  std::expected<void, CommandError> send_password_reset(std::string_view email) const;
  // POST /auth/v1/verify {"type":"recovery","email","token"} ("verify
  // request failed: ...", "コードの確認に失敗しました (...): ...", "failed to
  // parse verify response: ..."), then PUT /auth/v1/user {"password"} with
  // the verified session's token ("password update request failed: ...",
  // "パスワードの更新に失敗しました (...): ..."). Answers the verified session
  // only when both steps succeeded.
  std::expected<AuthSession, CommandError> reset_password_with_otp(std::string_view email, std::string_view token,
                                                                   std::string_view new_password) const;
  // POST /auth/v1/logout with the session's token; "sign_out ...".
  std::expected<void, CommandError> sign_out(std::string_view access_token) const;
  // POST /auth/v1/token?grant_type=pkce {"auth_code","code_verifier"}.
  // Errors: "Supabase PKCE token request failed: ...", "Supabase PKCE token
  // exchange failed (...): ...", "failed to parse PKCE token response: ...".
  std::expected<AuthSession, CommandError> exchange_pkce_code(std::string_view auth_code,
                                                             std::string_view code_verifier) const;

 private:
  std::string base_url_;
  std::string anon_key_;
  http::Client client_;
};

// Managed state: the identity client, built once at start-up from the
// backend's address and key (a changed setting counts from the next start).
using AuthClientState = util::Guarded<SupabaseAuth>;

// A copy of the client, or the lock's text when the state is broken.
std::expected<SupabaseAuth, std::string> copy_client(AuthClientState& state);

}  // namespace quil::auth
