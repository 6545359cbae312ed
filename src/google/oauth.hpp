// Linking a Google account: OAuth 2.0 for an installed application with
// PKCE (S256) and a random state, through the user's browser and a one-shot
// listener on 127.0.0.1 (http/oauth_loopback.hpp), then the token exchange
// and the account's e-mail address. Unlinking revokes the refresh token.
//
// Every function here talks to Google and may block for the request's
// time-out (the browser wait: up to five minutes); none takes a lock.
// Thread-safe.
#pragma once

#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "google/accounts.hpp"

namespace quil::google {

// Calendar (read-only), e-mail, profile, contacts and directory (read-only).
std::string scope_string();

struct GoogleUserInfo {
  std::string email;
  std::optional<std::string> picture;
};

// The consent page's address: client_id, redirect_uri, response_type=code,
// scope, code_challenge, code_challenge_method=S256, access_type=offline,
// prompt=consent, include_granted_scopes=true, state, and login_hint when
// one is given and not empty.
std::string build_auth_url(const GoogleEndpoints& endpoints, std::string_view client_id, std::string_view challenge,
                           std::string_view redirect_uri, std::string_view state,
                           const std::optional<std::string>& login_hint);

// POST /token with the code and its verifier. Errors: "トークン交換リクエスト失敗: <transport>",
// "トークン交換エラー (<status> <reason>)[: <Google's error code>]",
// "トークンレスポンスのパース失敗: <reason>".
std::expected<TokenResponse, CommandError> exchange_code(const GoogleServices& services, std::string_view client_id,
                                                        std::string_view client_secret, std::string_view code,
                                                        std::string_view verifier, std::string_view redirect_uri);

// GET /oauth2/v2/userinfo. Errors: "ユーザー情報取得失敗: <transport>",
// "ユーザー情報取得エラー", "ユーザー情報パース失敗: <reason>".
std::expected<GoogleUserInfo, std::string> fetch_user_info(const GoogleServices& services, std::string_view access_token);

// POST /revoke with the token; the answer and any failure are ignored.
void revoke_token(const GoogleServices& services, std::string_view token);

// The browser flow on the client's credentials and services, up to the new
// account record (not stored): gmail_enabled false, no error. Errors:
//   "GOOGLE_CLIENT_ID が設定されていません。..." (nothing bound, no browser)
//   "コールバックサーバーの起動に失敗: <reason>", "ブラウザを開けませんでした: <reason>",
//   "OAuth認証に失敗しました: <Google's error>", "OAuth認証がタイムアウトしました（5分）",
//   "OAuth認証がキャンセルされました", "接続の受信に失敗: <reason>",
//   the exchange's errors, "ユーザー情報の取得に失敗: <inner>",
//   "リフレッシュトークンが返されませんでした。Google の同意画面で再承認が必要です。"
// Kinds: NotConfigured without a client id, NotPermitted when Google
// refused the consent, the token service's for the exchange, the
// transport's when the user's record had no answer, else Other.
std::expected<CalendarAccount, CommandError> run_connect_flow(const GoogleCalendarClient& client,
                                                              const std::optional<std::string>& login_hint,
                                                              std::stop_token stop = {});

}  // namespace quil::google
