#include "team_share/cloud.hpp"

#include <fmt/format.h>

#include "auth/backend.hpp"
#include "http/base_url.hpp"
#include "http/shared_clients.hpp"
#include "http/status.hpp"
#include "util/percent_encoding.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace quil::team_share {
namespace {

constexpr size_t kErrorBodyChars = 300;

}  // namespace

std::optional<TeamStates> team_states(CommandHost& app) {
  auto* db = app.states().find<db::DbState>();
  auto* auth = app.states().find<auth::AuthState>();
  auto* keys = app.states().find<security::KeyManagerState>();
  if (db == nullptr || auth == nullptr || keys == nullptr) return std::nullopt;
  auto held = keys->lock();
  if (!held) return std::nullopt;
  return TeamStates{*db, *auth, **held};
}

std::expected<CloudCtx, CommandError> resolve_ctx(auth::AuthState& auth, const security::KeyManager& keys) {
  CloudCtx ctx;
  {
    auto held = auth.slot.lock();
    if (!held) return std::unexpected(fmt::format("認証情報のロックに失敗: {}", held.error().message()));
    const auto& session = (*held)->session;
    if (!session) return std::unexpected(CommandError{ErrorKind::NotPermitted, std::string(kSignInRequired)});
    ctx.access_token = session->access_token;
    ctx.user_id = session->user_id;
    ctx.email = session->email;
  }
  ctx.base_url = auth::resolve_supabase_url(keys);
  ctx.anon_key = auth::resolve_supabase_anon(keys);
  if (ctx.base_url.empty() || ctx.anon_key.empty()) {
    return std::unexpected(CommandError{ErrorKind::NotConfigured, std::string(kBackendNotConfigured)});
  }
  while (ctx.base_url.ends_with('/')) ctx.base_url.pop_back();
  // The bearer token goes with every request: never in clear text to
  // another machine.
  if (auto checked = auth::backend_endpoint(ctx.base_url, ""); !checked) {
    return std::unexpected(CommandError{ErrorKind::NotConfigured, checked.error()});
  }
  return ctx;
}

std::string err_body(const http::Response& reply) { return err_body(reply, kErrorBodyChars); }

std::string err_body(const http::Response& reply, size_t max_chars) {
  return fmt::format("{}: {}", http::status_text(reply.status),
                     util::utf8_sanitize(util::utf8_truncate(reply.body, max_chars)));
}

std::string urlencoded(std::string_view text) { return util::percent_encode(text); }

std::expected<http::Response, http::Error> send(const CloudCtx& ctx, const BackendCall& call) {
  return auth::BackendClient(ctx.base_url, ctx.anon_key, ctx.access_token).send(call);
}

CommandError transport_failure(std::string_view phrase, const http::Error& error) {
  return CommandError{http::error_kind(error), fmt::format("{}: {}", phrase, error.message())};
}

CommandError status_failure(std::string_view phrase, const http::Response& reply) {
  return CommandError{http::status_kind(reply.status), fmt::format("{} ({})", phrase, err_body(reply))};
}

std::string backend_now() { return util::now_rfc3339(); }

}  // namespace quil::team_share
