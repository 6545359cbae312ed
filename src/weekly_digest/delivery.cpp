#include "weekly_digest/delivery.hpp"

#include <cstdlib>

#include "auth/backend.hpp"
#include "http/base_url.hpp"
#include "http/shared_clients.hpp"
#include "util/white_space.hpp"

namespace quil::weekly_digest {
namespace {

constexpr uint64_t kDeliveryTimeoutSecs = 30;

// Webhook addresses hold their secret in the path: https only, or http to
// this machine (tests).
bool safe_slack_webhook(std::string_view url) {
  if (url.starts_with("https://")) return true;
  if (!url.starts_with("http://")) return false;
  std::string_view rest = url.substr(7);
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view host = authority.starts_with('[') ? authority.substr(0, authority.find(']') + 1)
                                                     : authority.substr(0, authority.find(':'));
  return http::is_loopback_host(host);
}

}  // namespace

std::optional<SlackClient> SlackClient::from_keychain_or_env(const security::KeyManager& keys) {
  auto stored = keys.get_key(kSlackWebhookSecret);
  if (stored && *stored && !util::trim_white_space(**stored).empty()) return SlackClient(**stored);
  const char* env = std::getenv(std::string(kSlackWebhookVariable).c_str());
  if (env != nullptr && !util::trim_white_space(env).empty()) return SlackClient(env);
  return std::nullopt;
}

std::expected<void, std::string> SlackClient::post_text(std::string_view text) const {
  if (util::trim_white_space(webhook_url_).empty()) return std::unexpected(std::string("Slack webhook URL not configured"));
  if (!safe_slack_webhook(webhook_url_)) {
    return std::unexpected(std::string("Slack webhook URL must be an https URL, or an http URL on a loopback address"));
  }
  auto request = http::Request::post(webhook_url_);
  request.json(OrderedJson{{"text", text}, {"unfurl_links", false}});
  auto response = http::client(kDeliveryTimeoutSecs).send(request);
  if (!response) return std::unexpected("Slack webhook request failed: " + response.error().message());
  if (!response->success()) {
    return std::unexpected(fmt::format("Slack webhook error ({}): {}", response->status, response->body));
  }
  return {};
}

std::expected<void, std::string> send_via_edge_fn(std::string_view base_url, std::string_view anon_key,
                                                  std::string_view access_token, const NotesEmail& email) {
  auto endpoint = auth::backend_endpoint(base_url, "/functions/v1/send-meeting-notes");
  if (!endpoint) return std::unexpected(endpoint.error());
  OrderedJson body = {{"to", email.to}, {"subject", email.subject}, {"html", email.html}};
  if (email.text) body["text"] = *email.text;
  auto request = http::Request::post(*endpoint);
  request.header("apikey", std::string(anon_key));
  request.header("Authorization", fmt::format("Bearer {}", access_token));
  request.json(body);
  auto response = http::client(kDeliveryTimeoutSecs).send(request);
  if (!response) return std::unexpected("send-meeting-notes request failed: " + response.error().message());
  if (response->status == 501) return std::unexpected(std::string(kEmailNotConfigured));
  if (!response->success()) {
    return std::unexpected(fmt::format("send-meeting-notes error ({}): {}", response->status, response->body));
  }
  return {};
}

}  // namespace quil::weekly_digest
