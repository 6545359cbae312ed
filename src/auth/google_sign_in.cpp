#include "auth/google_sign_in.hpp"

#include <fmt/format.h>

#include "auth/backend.hpp"
#include "http/base_url.hpp"
#include "http/oauth_loopback.hpp"
#include "util/log.hpp"
#include "util/percent_encoding.hpp"

namespace quil::auth {
namespace {

constexpr std::string_view kCallbackPath = "/auth/callback";

// The page the browser shows once the code has arrived.
constexpr std::string_view kSuccessPage = R"(<!DOCTYPE html>
<html lang="ja"><head><meta charset="utf-8"><title>Quil</title>
<style>
body{font-family:-apple-system,BlinkMacSystemFont,"Segoe UI","Noto Sans JP",sans-serif;display:flex;align-items:center;justify-content:center;height:100vh;margin:0;background:#FBFBFA;color:#37352F}
.c{text-align:center}h1{font-size:24px;font-weight:600;margin-bottom:8px}p{color:#767573;font-size:14px}
.ok{font-size:48px;margin-bottom:16px;color:#22a06b}
</style></head>
<body><div class="c"><div class="ok">&#x2713;</div><h1>Googleサインイン完了</h1><p>このウィンドウを閉じてQuilに戻ってください。</p></div></body></html>
)";

std::shared_ptr<spdlog::logger> google_log() { return util::logger("quil::auth"); }

std::string wait_error_text(const http::OAuthWaitError& error) {
  switch (error.kind) {
    case http::OAuthWaitError::Kind::TimedOut: return "Supabase OAuth timed out (5 minutes)";
    case http::OAuthWaitError::Kind::Denied: return "Google sign-in failed: " + error.detail;
    case http::OAuthWaitError::Kind::Cancelled: return "Google sign-in cancelled";
    case http::OAuthWaitError::Kind::Failed: break;
  }
  return "OAuth callback accept error: " + error.detail;
}

}  // namespace

std::expected<AuthSession, CommandError> sign_in_with_google(AuthClientState& client, AuthState& state,
                                                            pal::Launcher& launcher,
                                                            const GoogleSignInSettings& settings) {
  auto identity = copy_client(client);
  if (!identity) return std::unexpected(identity.error());
  auto authorize = backend_endpoint(identity->base_url(), "/auth/v1/authorize");
  if (!authorize) return std::unexpected(CommandError{ErrorKind::NotConfigured, std::move(authorize.error())});

  const auto pkce = http::make_pkce();
  const auto csrf = http::random_state();
  auto listener = http::OAuthLoopback::bind(settings.port, std::string(kCallbackPath), csrf);
  if (!listener) {
    return std::unexpected(fmt::format("OAuth callback server failed to bind port {}: {}", settings.port,
                                       listener.error()));
  }
  google_log()->info("Supabase OAuth callback server listening on {}", listener->redirect_uri());
  // The state rides in the redirect address, which the service sends the
  // browser back to with the code added to its query.
  const std::string redirect = listener->redirect_uri() + "?state=" + csrf;
  const std::string url = fmt::format("{}?provider=google&redirect_to={}&code_challenge={}"
                                      "&code_challenge_method=S256&flow_type=pkce",
                                      *authorize, util::percent_encode(redirect), pkce.challenge);
  if (auto opened = launcher.open_link(url); !opened) {
    return std::unexpected("failed to open browser: " + opened.error());
  }

  http::OAuthWaitOptions options;
  options.total = settings.wait;
  options.success_html = std::string(kSuccessPage);
  auto callback = std::move(*listener).wait(options, {});
  if (!callback) return std::unexpected(wait_error_text(callback.error()));
  google_log()->info("Supabase OAuth callback received, code extracted");

  auto session = identity->exchange_pkce_code(callback->code(), pkce.verifier);
  if (!session) return session;
  if (auto done = replace_session(state, *session); !done) return std::unexpected(done.error());
  return session;
}

}  // namespace quil::auth
