// The HubSpot client: the one way this program talks to HubSpot's CRM API
// (version 3 paths), and the settings commands of its section.
//
// A HubSpotClient is a plain value: the private-app token and the transport
// (base address, the shared 30-second HTTP client). Requests carry
// "Authorization: Bearer <token>". Errors never carry the token:
//   "HubSpot token not configured"                       (nothing sent)
//   "HubSpot request failed: <transport>"                 (test)
//   "HubSpot contact search failed: <transport>"
//   "HubSpot note create failed: <transport>"
//   "HubSpot search response parse failed: <reader>"
//   "HubSpot note response parse failed: <reader>"
//   "HubSpot note create response missing id"
//   http_status_error's texts for a status outside 200..299
//
// Commands (settings page):
//   hubspot_connect {token} -> null     tests the trimmed token, then stores it
//   hubspot_status          -> {"connected"}  no request
//   hubspot_test            -> null
//   hubspot_disconnect      -> null     never fails
// Safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "integrations/hubspot_loop.hpp"
#include "util/json.hpp"

namespace quil {
class CommandTable;
}
namespace quil::security {
class KeyManager;
}

namespace quil::integrations::hubspot {

inline constexpr std::string_view kHubSpotDefaultBaseUrl = "https://api.hubapi.com";
inline constexpr std::string_view kHubSpotBaseUrlEnv = "QUIL_HUBSPOT_BASE_URL";
inline constexpr std::string_view kHubSpotTokenSecret = "hubspot_token";
inline constexpr std::string_view kHubSpotTokenEnv = "HUBSPOT_TOKEN";
inline constexpr std::string_view kHubSpotNoToken = "HubSpot token not configured";

// Where requests go: QUIL_HUBSPOT_BASE_URL, else the public API; base_error
// is set when the variable is unusable, and every request fails with it.
struct HubSpotTransport {
  std::string base_url;
  std::optional<std::string> base_error;
  http::Client http;

  static HubSpotTransport from_env();
};

// 401, 403 and 429 as fixed Japanese sentences; any other status as
// "HubSpot API エラー (<status>): <first 200 characters of body>".
std::string http_status_error(int status, std::string_view body);
// {"filterGroups":[{"filters":[{"operator":"EQ","propertyName":"email","value":<lower-cased>}]}],"limit":1,"properties":[...]}
nlohmann::json build_contact_search_body(std::string_view email);
// The note with its association to the contact (HUBSPOT_DEFINED type 202).
nlohmann::json build_note_create_body(std::string_view contact_id, std::string_view note_text,
                                      std::int64_t timestamp_ms);
// The first result's string "id", else none.
std::optional<std::string> parse_contact_search(const nlohmann::json& response);
std::expected<std::string, std::string> parse_note_create(const nlohmann::json& response);

class HubSpotClient final : public ContactNoteWriter {
 public:
  HubSpotClient(std::optional<std::string> token, HubSpotTransport transport);

  // The token from the secret store ("hubspot_token"); HUBSPOT_TOKEN only
  // when the store has no value or fails. Blank after trimming: no token.
  static HubSpotClient from_keychain_or_env(const security::KeyManager* keys,
                                            HubSpotTransport transport = HubSpotTransport::from_env());

  bool has_token() const { return token_.has_value(); }

  // GET /crm/v3/objects/contacts?limit=1.
  // Errors carry their kind: NotConfigured without a token, Network without
  // an answer, by status (http::status_kind) for a refusal.
  std::expected<void, CommandError> test() const;
  std::expected<std::optional<std::string>, CommandError> search_contact_by_email(const std::string& email) override;
  std::expected<std::string, CommandError> create_note_for_contact(const std::string& contact_id,
                                                                  const std::string& note_text,
                                                                  std::int64_t timestamp_ms) override;

 private:
  std::expected<nlohmann::json, CommandError> post(std::string_view path, const nlohmann::json& body,
                                                   std::string_view transport_prefix,
                                                   std::string_view parse_prefix) const;

  std::optional<std::string> token_;
  HubSpotTransport transport_;
};

void register_commands(CommandTable& table);

// The commands' work; keys may be null (environment only).
namespace cmd {
CommandResult hubspot_connect(const security::KeyManager* keys, std::string_view token);
CommandResult hubspot_status(const security::KeyManager* keys);
CommandResult hubspot_test(const security::KeyManager* keys);
CommandResult hubspot_disconnect(const security::KeyManager* keys);
}  // namespace cmd

}  // namespace quil::integrations::hubspot
