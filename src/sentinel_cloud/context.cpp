#include "sentinel_cloud/context.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "auth/fresh_session.hpp"
#include "util/json.hpp"

namespace quil::sentinel_cloud {

std::expected<SentinelCloudCtx, CommandError> resolve_ctx(auth::AuthState& auth, const security::KeyManager& keys) {
  if (auth.slot.broken()) return std::unexpected(CommandError{ErrorKind::Other, std::string(kPoisonedLock)});
  auto ctx = team_share::resolve_ctx(auth, keys);
  if (ctx) return std::move(*ctx);
  if (ctx.error().kind == ErrorKind::NotPermitted) {
    return std::unexpected(CommandError{ErrorKind::NotPermitted, std::string(kNotAuthenticated)});
  }
  if (ctx.error().text() == team_share::kBackendNotConfigured) {
    return std::unexpected(CommandError{ErrorKind::NotConfigured, std::string(kAnonKeyMissing)});
  }
  // The session's lock broke while it was read.
  if (auth.slot.broken()) {
    return std::unexpected(CommandError{ErrorKind::Other, std::string(kPoisonedLock)});
  }
  // The address check: a backend that would get the token in clear text.
  return std::unexpected(CommandError{ErrorKind::NotConfigured, ctx.error().text()});
}

std::expected<SentinelCloudCtx, CommandError> resolve_ctx(CallContext& c) {
  auto& auth = c.state<auth::AuthState>("authState");
  auto& keys = c.state<security::KeyManagerState>("keychain");
  // A token about to lapse is renewed before the call; a failed renewal is
  // logged by the session and the call goes out with the token held, which
  // the backend then refuses in words of its own. No lock is held here: the
  // renewal takes the slot's and the secret store's own.
  if (auto* client = c.try_state<auth::AuthClientState>(); client != nullptr && !auth.slot.broken()) {
    (void)auth::ensure_fresh_session(auth, *client, &keys, &c.events());
  }
  auto copy = copy_keys(keys);
  if (!copy) return std::unexpected(copy.error());
  return resolve_ctx(auth, *copy);
}

std::expected<security::KeyManager, CommandError> copy_keys(security::KeyManagerState& keys) {
  auto held = keys.lock();
  if (!held) return std::unexpected(CommandError{held.error().message()});
  return **held;
}

std::string err_body(const http::Response& reply) { return team_share::err_body(reply, kErrBodyChars); }

std::expected<http::Response, CommandError> send_checked(const SentinelCloudCtx& ctx, std::string_view label,
                                                         const team_share::BackendCall& call) {
  auto reply = team_share::send(ctx, call);
  if (!reply) {
    return std::unexpected(
        CommandError{http::error_kind(reply.error()), fmt::format("{} req: {}", label, reply.error().message())});
  }
  if (!reply->success()) {
    return std::unexpected(CommandError{http::status_kind(reply->status), fmt::format("{} {}", label, err_body(*reply))});
  }
  return std::move(*reply);
}

CommandError parse_failure(std::string_view label, std::string_view detail) {
  return CommandError{ErrorKind::ServiceFailed, fmt::format("{} parse: {}", label, detail)};
}

std::expected<nlohmann::json, CommandError> decode(std::string_view label, std::string_view body) {
  auto parsed = util::parse_json_unique_keys(body);
  if (!parsed) return std::unexpected(parse_failure(label, parsed.error()));
  return std::move(*parsed);
}

std::string function_body(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  std::vector<std::pair<std::string_view, std::string_view>> sorted(members);
  std::sort(sorted.begin(), sorted.end());
  OrderedJson body = OrderedJson::object();
  for (const auto& [key, value] : sorted) body[std::string(key)] = value;
  return compact_json(body);
}

}  // namespace quil::sentinel_cloud
