#include "auth/backend.hpp"

#include <cstdlib>

#include "http/base_url.hpp"
#include "http/shared_clients.hpp"
#include "util/white_space.hpp"

namespace quil::auth {
namespace {

std::string stored_or_default(const security::KeyManager& keys, std::string_view name,
                              std::string_view fallback) {
  auto stored = keys.get_key(name);
  if (stored && *stored && !util::trim_white_space(**stored).empty()) return **stored;
  return std::string(fallback);
}

}  // namespace

std::string resolve_supabase_url(const security::KeyManager& keys) {
  const char* override_url = std::getenv(std::string(kSupabaseBaseUrlVariable).c_str());
  if (override_url != nullptr && *override_url != '\0') return override_url;
  return stored_or_default(keys, kSupabaseUrlName, kDefaultSupabaseUrl);
}

std::string resolve_supabase_anon(const security::KeyManager& keys) {
  return stored_or_default(keys, kSupabaseAnonKeyName, kDefaultSupabaseAnonKey);
}

std::expected<std::string, std::string> backend_endpoint(std::string_view base, std::string_view path) {
  auto checked = http::base_url(kSupabaseBaseUrlVariable, base);
  if (!checked) return std::unexpected(checked.error());
  return *checked + std::string(path);
}

BackendClient::BackendClient(std::string base_url, std::string anon_key, std::optional<std::string> access_token)
    : base_url_(std::move(base_url)), anon_key_(std::move(anon_key)), access_token_(std::move(access_token)) {}

std::expected<BackendClient, std::string> BackendClient::checked(std::string_view base, std::string anon_key,
                                                                 std::optional<std::string> access_token) {
  auto url = backend_endpoint(base, "");
  if (!url) return std::unexpected(url.error());
  return BackendClient(std::move(*url), std::move(anon_key), std::move(access_token));
}

http::Request BackendClient::request(std::string method, std::string_view target) const {
  http::Request request;
  request.method = std::move(method);
  request.url = base_url_ + std::string(target);
  return sign(std::move(request));
}

http::Request BackendClient::sign(http::Request request) const {
  request.header("apikey", anon_key_);
  if (access_token_) request.header("Authorization", "Bearer " + *access_token_);
  return request;
}

std::expected<http::Response, http::Error> BackendClient::send(const BackendCall& call) const {
  http::Request request = this->request(call.method, call.target);
  if (call.json_body) request.bytes(*call.json_body, "application/json");
  if (!call.prefer.empty()) request.header("Prefer", std::string(call.prefer));
  return http::client(call.timeout_secs).send(request);
}

}  // namespace quil::auth
