#include "google/oauth.hpp"

#include "http/base_url.hpp"
#include "http/oauth_loopback.hpp"
#include "http/shared_clients.hpp"
#include "pal/launcher.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/percent_encoding.hpp"

namespace quil::google {
namespace {

auto oauth_log() { return util::logger("quil::google"); }

constexpr std::string_view kCallbackPath = "/oauth/callback";

constexpr std::string_view kSuccessPage =
    "<!DOCTYPE html><html lang=\"ja\"><head><meta charset=\"utf-8\"><title>Quil</title><style>"
    "html,body{height:100%;margin:0}body{display:flex;align-items:center;justify-content:center;"
    "background:#FBFBFA;color:#37352F;font-family:'DM Sans',system-ui,sans-serif;text-align:center}"
    ".check{font-size:48px;color:#22a06b;margin-bottom:16px}h1{font-size:24px;font-weight:600;margin:0 0 8px}"
    "p{font-size:14px;color:#767573;margin:0}</style></head><body><div><div class=\"check\">&#10003;</div>"
    "<h1>Googleカレンダー連携完了</h1><p>Quil に戻ります。このタブは自動で閉じます。</p></div>"
    "<script>window.addEventListener('load',function(){setTimeout(function(){try{window.close()}catch(e){}},800)})"
    "</script></body></html>";


std::expected<void, std::string> open_in_browser(const GoogleServices& services, const std::string& url) {
  if (services.open_browser) return services.open_browser(url);
  return pal::launch_default_for_uri(url);
}

}  // namespace

std::string scope_string() {
  return "https://www.googleapis.com/auth/calendar.readonly email profile "
         "https://www.googleapis.com/auth/contacts.readonly https://www.googleapis.com/auth/directory.readonly";
}

std::string build_auth_url(const GoogleEndpoints& endpoints, std::string_view client_id, std::string_view challenge,
                           std::string_view redirect_uri, std::string_view state,
                           const std::optional<std::string>& login_hint) {
  std::string url = fmt::format(
      "{}/o/oauth2/v2/auth?client_id={}&redirect_uri={}&response_type=code&scope={}&code_challenge={}"
      "&code_challenge_method=S256&access_type=offline&prompt=consent&include_granted_scopes=true&state={}",
      endpoints.auth, util::percent_encode(client_id), util::percent_encode(redirect_uri),
      util::percent_encode(scope_string()), util::percent_encode(challenge), util::percent_encode(state));
  if (login_hint && !login_hint->empty()) url += "&login_hint=" + util::percent_encode(*login_hint);
  return url;
}

std::expected<TokenResponse, CommandError> exchange_code(const GoogleServices& services, std::string_view client_id,
                                                         std::string_view client_secret, std::string_view code,
                                                         std::string_view verifier, std::string_view redirect_uri) {
  auto token = TokenClient(services.endpoints.oauth, services.request_timeout)
                   .exchange_code({client_id, client_secret}, code, verifier, redirect_uri,
                                  {"トークン交換リクエスト失敗", "トークン交換エラー", "トークンレスポンスのパース失敗"});
  if (!token) {
    oauth_log()->error("token exchange failed: {}", token.error().text);
    return std::unexpected(command_error(token.error()));
  }
  return std::move(*token);
}

std::expected<GoogleUserInfo, std::string> fetch_user_info(const GoogleServices& services,
                                                           std::string_view access_token) {
  auto request = http::Request::get(services.endpoints.api + "/oauth2/v2/userinfo");
  request.header("Authorization", fmt::format("Bearer {}", access_token));
  auto reply = http::client(services.request_timeout).send(request);
  if (!reply) return std::unexpected(fmt::format("ユーザー情報取得失敗: {}", reply.error().message()));
  if (!reply->success()) return std::unexpected("ユーザー情報取得エラー");
  auto parsed = util::parse_json(reply->body);
  if (!parsed || !parsed->is_object()) return std::unexpected("ユーザー情報パース失敗: invalid JSON");
  const nlohmann::json& j = *parsed;
  auto email = j.find("email");
  if (email == j.end() || !email->is_string()) return std::unexpected("ユーザー情報パース失敗: missing field `email`");
  GoogleUserInfo info{email->get<std::string>(), std::nullopt};
  if (auto picture = j.find("picture"); picture != j.end() && picture->is_string()) info.picture = picture->get<std::string>();
  return info;
}

void revoke_token(const GoogleServices& services, std::string_view token) {
  TokenClient(services.endpoints.oauth, services.revoke_timeout).revoke(token);
}

std::expected<CalendarAccount, CommandError> run_connect_flow(const GoogleCalendarClient& client,
                                                              const std::optional<std::string>& login_hint,
                                                              std::stop_token stop) {
  if (client.client_id().empty()) {
    return std::unexpected(CommandError{
        ErrorKind::NotConfigured,
        "GOOGLE_CLIENT_ID が設定されていません。Google Cloud ConsoleでOAuth認証情報を作成してください。"});
  }
  const auto& services = client.services();
  auto pkce = http::make_pkce();
  auto state = http::random_state();
  auto listener = http::OAuthLoopback::bind(0, std::string(kCallbackPath), state);
  if (!listener) return std::unexpected(fmt::format("コールバックサーバーの起動に失敗: {}", listener.error()));
  const std::string redirect_uri = listener->redirect_uri();
  oauth_log()->info("OAuth callback server listening on {}", redirect_uri);

  auto url = build_auth_url(services.endpoints, client.client_id(), pkce.challenge, redirect_uri, state, login_hint);
  if (auto opened = open_in_browser(services, url); !opened) {
    return std::unexpected(fmt::format("ブラウザを開けませんでした: {}", opened.error()));
  }

  http::OAuthWaitOptions wait;
  wait.total = std::chrono::milliseconds(services.callback_wait_ms);
  wait.idle = std::chrono::milliseconds(services.callback_idle_ms);
  wait.success_html = std::string(kSuccessPage);
  auto callback = std::move(*listener).wait(wait, stop);
  if (!callback) {
    using Kind = http::OAuthWaitError::Kind;
    switch (callback.error().kind) {
      case Kind::Denied:
        return std::unexpected(
            CommandError{ErrorKind::NotPermitted, fmt::format("OAuth認証に失敗しました: {}", callback.error().detail)});
      case Kind::TimedOut: return std::unexpected(CommandError("OAuth認証がタイムアウトしました（5分）"));
      case Kind::Cancelled: return std::unexpected(CommandError("OAuth認証がキャンセルされました"));
      case Kind::Failed: return std::unexpected(fmt::format("接続の受信に失敗: {}", callback.error().detail));
    }
  }
  oauth_log()->info("OAuth callback received, code extracted");

  auto token = exchange_code(services, client.client_id(), client.client_secret(), callback->code(), pkce.verifier,
                             redirect_uri);
  if (!token) return std::unexpected(token.error());
  const int64_t expiry = services.now() + static_cast<int64_t>(token->expires_in);
  auto info = fetch_user_info(services, token->access_token);
  if (!info) return std::unexpected(fmt::format("ユーザー情報の取得に失敗: {}", info.error()));
  if (!token->refresh_token) {
    return std::unexpected(CommandError("リフレッシュトークンが返されませんでした。Google の同意画面で再承認が必要です。"));
  }
  CalendarAccount account;
  account.email = info->email;
  account.access_token = token->access_token;
  account.refresh_token = *token->refresh_token;
  account.client_id = client.client_id();
  account.token_expiry = expiry;
  account.picture_url = info->picture;
  return account;
}

}  // namespace quil::google
