#include "http/backend_client.hpp"

#include "http/base_url.hpp"
#include "http/shared_clients.hpp"

namespace quil::http {

std::expected<std::string, std::string> backend_endpoint(std::string_view base, std::string_view path) {
  auto checked = base_url(kSupabaseBaseUrlVariable, base);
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

Request BackendClient::request(std::string method, std::string_view target) const {
  Request request;
  request.method = std::move(method);
  request.url = base_url_ + std::string(target);
  return sign(std::move(request));
}

Request BackendClient::sign(Request request) const {
  request.header("apikey", anon_key_);
  if (access_token_) request.header("Authorization", "Bearer " + *access_token_);
  return request;
}

std::expected<Response, Error> BackendClient::send(const BackendCall& call) const {
  Request request = this->request(call.method, call.target);
  if (call.json_body) request.bytes(*call.json_body, "application/json");
  if (!call.prefer.empty()) request.header("Prefer", std::string(call.prefer));
  return client(call.timeout_secs).send(request);
}

}  // namespace quil::http
