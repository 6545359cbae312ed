#include "integrations/hubspot.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <utility>

#include "command/command.hpp"
#include "http/base_url.hpp"
#include "http/shared_clients.hpp"
#include "security/key_manager.hpp"
#include "util/log.hpp"
#include "util/text_case.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::integrations::hubspot {
namespace {

constexpr uint64_t kHubSpotTimeoutSecs = 30;
constexpr std::string_view kHubSpotNotConnected = "HubSpot is not connected";

auto hubspot_log() { return util::logger("quil::integrations::hubspot"); }

std::optional<std::string> hubspot_usable(std::optional<std::string> value) {
  if (!value || util::trim_white_space(*value).empty()) return std::nullopt;
  return value;
}

std::optional<security::KeyManager> hubspot_keys_of(CallContext& c) {
  if (auto held = c.state<security::KeyManagerState>("keychain").lock()) return **held;
  return std::nullopt;
}

}  // namespace

HubSpotTransport HubSpotTransport::from_env() {
  HubSpotTransport t;
  if (auto base = http::base_url(kHubSpotBaseUrlEnv, kHubSpotDefaultBaseUrl)) {
    t.base_url = *base;
  } else {
    t.base_error = base.error();
  }
  t.http = http::client(kHubSpotTimeoutSecs);
  return t;
}

std::string http_status_error(int status, std::string_view body) {
  switch (status) {
    case 401:
      return "HubSpot トークンが無効です (401)。設定でトークンを再登録してください。";
    case 403:
      return "HubSpot へのアクセスが拒否されました (403)。Private App のスコープ (contacts read/write) を確認してください。";
    case 429:
      return "HubSpot のレート制限に達しました (429)。しばらく待って再試行してください。";
    default:
      return fmt::format("HubSpot API エラー ({}): {}", status, util::utf8_truncate(body, 200));
  }
}

nlohmann::json build_contact_search_body(std::string_view email) {
  const std::string wanted = util::unicode_lower(util::trim_white_space(email));
  return {{"filterGroups",
           nlohmann::json::array(
               {{{"filters", nlohmann::json::array({{{"propertyName", "email"}, {"operator", "EQ"}, {"value", wanted}}})}}})},
          {"properties", {"email", "firstname", "lastname"}},
          {"limit", 1}};
}

nlohmann::json build_note_create_body(std::string_view contact_id, std::string_view note_text,
                                      std::int64_t timestamp_ms) {
  return {{"properties", {{"hs_note_body", note_text}, {"hs_timestamp", timestamp_ms}}},
          {"associations",
           nlohmann::json::array(
               {{{"to", {{"id", contact_id}}},
                 {"types", nlohmann::json::array(
                               {{{"associationCategory", "HUBSPOT_DEFINED"}, {"associationTypeId", 202}}})}}})}};
}

std::optional<std::string> parse_contact_search(const nlohmann::json& response) {
  if (!response.is_object()) return std::nullopt;
  auto results = response.find("results");
  if (results == response.end() || !results->is_array() || results->empty()) return std::nullopt;
  const auto& first = results->front();
  if (!first.is_object() || !first.contains("id") || !first["id"].is_string()) return std::nullopt;
  return first["id"].get<std::string>();
}

std::expected<std::string, std::string> parse_note_create(const nlohmann::json& response) {
  if (response.is_object() && response.contains("id") && response["id"].is_string()) {
    return response["id"].get<std::string>();
  }
  return std::unexpected(std::string("HubSpot note create response missing id"));
}

HubSpotClient::HubSpotClient(std::optional<std::string> token, HubSpotTransport transport)
    : token_(std::move(token)), transport_(std::move(transport)) {}

HubSpotClient HubSpotClient::from_keychain_or_env(const security::KeyManager* keys, HubSpotTransport transport) {
  if (keys != nullptr) {
    if (auto found = keys->get_key(kHubSpotTokenSecret); found && *found) {
      return HubSpotClient(hubspot_usable(std::move(**found)), std::move(transport));
    }
  }
  std::optional<std::string> env;
  if (const char* value = std::getenv(std::string(kHubSpotTokenEnv).c_str())) env = value;
  return HubSpotClient(hubspot_usable(std::move(env)), std::move(transport));
}

std::expected<void, CommandError> HubSpotClient::test() const {
  if (!token_) return std::unexpected(CommandError{ErrorKind::NotConfigured, std::string(kHubSpotNoToken)});
  if (transport_.base_error) {
    return std::unexpected(CommandError{ErrorKind::NotConfigured, "HubSpot request failed: " + *transport_.base_error});
  }
  http::Request request = http::Request::get(transport_.base_url + "/crm/v3/objects/contacts?limit=1");
  request.header("Authorization", "Bearer " + *token_);
  auto reply = transport_.http.send(request);
  if (!reply) {
    return std::unexpected(CommandError{http::error_kind(reply.error()), "HubSpot request failed: " + reply.error().message()});
  }
  if (!reply->success()) {
    return std::unexpected(CommandError{http::status_kind(reply->status),
                                        without_secret(http_status_error(reply->status, reply->body), *token_)});
  }
  return {};
}

std::expected<nlohmann::json, CommandError> HubSpotClient::post(std::string_view path, const nlohmann::json& body,
                                                                std::string_view transport_prefix,
                                                                std::string_view parse_prefix) const {
  if (!token_) return std::unexpected(CommandError{ErrorKind::NotConfigured, std::string(kHubSpotNoToken)});
  if (transport_.base_error) {
    return std::unexpected(CommandError{ErrorKind::NotConfigured, std::string(transport_prefix) + *transport_.base_error});
  }
  http::Request request = http::Request::post(transport_.base_url + std::string(path));
  request.header("Authorization", "Bearer " + *token_);
  request.json(body);
  auto reply = transport_.http.send(request);
  if (!reply) {
    return std::unexpected(
        CommandError{http::error_kind(reply.error()), std::string(transport_prefix) + reply.error().message()});
  }
  if (!reply->success()) {
    return std::unexpected(CommandError{http::status_kind(reply->status),
                                        without_secret(http_status_error(reply->status, reply->body), *token_)});
  }
  auto parsed = util::parse_json(reply->body);
  // The reader quotes what it stopped at, which may be an echoed token.
  if (!parsed) {
    return std::unexpected(
        CommandError{ErrorKind::ServiceFailed, without_secret(std::string(parse_prefix) + parsed.error(), *token_)});
  }
  return std::move(*parsed);
}

std::expected<std::optional<std::string>, CommandError> HubSpotClient::search_contact_by_email(
    const std::string& email) {
  auto reply = post("/crm/v3/objects/contacts/search", build_contact_search_body(email),
                    "HubSpot contact search failed: ", "HubSpot search response parse failed: ");
  if (!reply) return std::unexpected(reply.error());
  return parse_contact_search(*reply);
}

std::expected<std::string, CommandError> HubSpotClient::create_note_for_contact(const std::string& contact_id,
                                                                                const std::string& note_text,
                                                                                std::int64_t timestamp_ms) {
  auto reply = post("/crm/v3/objects/notes", build_note_create_body(contact_id, note_text, timestamp_ms),
                    "HubSpot note create failed: ", "HubSpot note response parse failed: ");
  if (!reply) return std::unexpected(reply.error());
  auto id = parse_note_create(*reply);
  if (!id) return std::unexpected(CommandError{ErrorKind::ServiceFailed, std::move(id.error())});
  return std::move(*id);
}

namespace cmd {

CommandResult hubspot_connect(const security::KeyManager* keys, std::string_view token) {
  const std::string trimmed(util::trim_white_space(token));
  if (trimmed.empty()) return std::unexpected(CommandError{ErrorKind::InvalidInput, "トークンを入力してください"});
  const HubSpotClient client(trimmed, HubSpotTransport::from_env());
  if (auto tested = client.test(); !tested) return std::unexpected(tested.error());
  if (keys == nullptr) return std::unexpected(std::string("keychain unavailable"));
  if (auto stored = keys->set_key(kHubSpotTokenSecret, trimmed); !stored) return std::unexpected(stored.error());
  hubspot_log()->info("[HubSpot] Connected");
  return OrderedJson(nullptr);
}

CommandResult hubspot_status(const security::KeyManager* keys) {
  return OrderedJson{{"connected", HubSpotClient::from_keychain_or_env(keys).has_token()}};
}

CommandResult hubspot_test(const security::KeyManager* keys) {
  const HubSpotClient client = HubSpotClient::from_keychain_or_env(keys);
  if (!client.has_token()) {
    return std::unexpected(CommandError{ErrorKind::NotConfigured, std::string(kHubSpotNotConnected)});
  }
  if (auto tested = client.test(); !tested) return std::unexpected(tested.error());
  return OrderedJson(nullptr);
}

CommandResult hubspot_disconnect(const security::KeyManager* keys) {
  if (keys != nullptr) (void)keys->delete_key(kHubSpotTokenSecret);
  hubspot_log()->info("[HubSpot] Disconnected");
  return OrderedJson(nullptr);
}

}  // namespace cmd

void register_commands(CommandTable& table) {
  table.when_done("hubspot_connect", kSecrets, [](CallContext& c) -> CommandResult {
    const std::string token = c.arg<std::string>("token");
    auto keys = hubspot_keys_of(c);
    return cmd::hubspot_connect(keys ? &*keys : nullptr, token);
  });
  table.at_once("hubspot_status", kSecrets, [](CallContext& c) {
    auto keys = hubspot_keys_of(c);
    return cmd::hubspot_status(keys ? &*keys : nullptr);
  });
  table.when_done("hubspot_test", kSecrets, [](CallContext& c) {
    auto keys = hubspot_keys_of(c);
    return cmd::hubspot_test(keys ? &*keys : nullptr);
  });
  table.at_once("hubspot_disconnect", kSecrets, [](CallContext& c) {
    auto keys = hubspot_keys_of(c);
    return cmd::hubspot_disconnect(keys ? &*keys : nullptr);
  });
}

}  // namespace quil::integrations::hubspot
