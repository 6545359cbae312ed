// The Salesforce client: the one way this program talks to a Salesforce
// organisation's REST API (v60.0), with access tokens from the OAuth 2.0
// client-credentials grant of the user's connected app, and the settings
// commands of its section.
//
// The instance address is the user's, so it is an address from outside:
// every request, the token request included, goes through the outbound
// guard (http/outbound_guard.hpp), and only https is accepted, except http
// to a loopback host the guard lets through (QUIL_OUTBOUND_ALLOW_HOSTS, for
// tests).
//
// One access token serves the process, kept per organisation: it belongs to
// the instance address and consumer key it was obtained with, so it is
// never sent to another instance. A data request answered 401 is sent once
// more with a fresh token; concurrent requests that find no token, or the
// same token refused, fetch one new token between them, not one each.
// Connecting and disconnecting empty the cache. Errors never carry the
// consumer secret or a token.
//
// Commands (settings page):
//   salesforce_connect {instanceUrl, consumerKey, consumerSecret} -> null
//   salesforce_status     -> {"connected"}   no request
//   salesforce_test       -> null
//   salesforce_disconnect -> null            never fails
// Safe from any thread.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "integrations/salesforce_loop.hpp"
#include "util/json.hpp"

namespace quil {
class CommandTable;
}
namespace quil::security {
class KeyManager;
}

namespace quil::integrations::salesforce {

inline constexpr std::string_view kInstanceUrlSecret = "salesforce_instance_url";
inline constexpr std::string_view kConsumerKeySecret = "salesforce_consumer_key";
inline constexpr std::string_view kConsumerSecretSecret = "salesforce_consumer_secret";
inline constexpr std::string_view kInstanceUrlEnv = "SALESFORCE_INSTANCE_URL";
inline constexpr std::string_view kConsumerKeyEnv = "SALESFORCE_CONSUMER_KEY";
inline constexpr std::string_view kConsumerSecretEnv = "SALESFORCE_CONSUMER_SECRET";
inline constexpr std::string_view kSalesforceNotConfigured = "Salesforce credentials not configured";
inline constexpr std::string_view kSalesforceApiPath = "/services/data/v60.0";

// "SELECT Id FROM Contact WHERE Email = '<e-mail>' LIMIT 1": the e-mail
// trimmed, every backslash doubled, then every single quote escaped.
std::string build_contact_query(std::string_view email);
// Whether an e-mail may enter a query: one "@" with text before it, a
// domain with an inner ".", no white space or control characters, at most
// 254 bytes. Others are recorded as errors and never sent.
bool is_queryable_email(std::string_view email);
// WhoId, Subject (trimmed, at most 255 characters), Description, Status
// "Completed", and ActivityDate (the trimmed date) unless it is blank.
nlohmann::json build_task_create_body(std::string_view contact_id, std::string_view subject,
                                      std::string_view description, std::string_view date);
std::optional<std::string> parse_contact_query(const nlohmann::json& response);
std::expected<std::string, std::string> parse_task_create(const nlohmann::json& response);
// Data requests: 401, 403, 429 as fixed sentences, others with the status
// and the first 200 characters of the body.
std::string http_status_error(int status, std::string_view body);
// Token endpoint failures.
std::string oauth_error_message(const nlohmann::json& response);
std::string oauth_status_error(int status, std::string_view body);
// The kind of a token endpoint's failure: an OAuth error object below 500
// is a refused consumer key or secret (KeyRefused), else by its status.
ErrorKind oauth_status_kind(int status, std::string_view body);

// Whether an instance address may be used: "" when it may, else the error
// the connect command answers.
std::string instance_url_problem(std::string_view instance_url);

// Empties the process-wide token cache.
void clear_cached_token();

class SalesforceClient final : public ContactTaskWriter {
 public:
  SalesforceClient(std::optional<std::string> instance_url, std::optional<std::string> consumer_key,
                   std::optional<std::string> consumer_secret, http::Client http);

  // Each value from its secret-store entry, else its environment variable;
  // a value blank after trimming is absent.
  static SalesforceClient from_keychain_or_env(const security::KeyManager* keys);

  bool configured() const { return instance_url_ && consumer_key_ && consumer_secret_; }

  std::expected<std::string, CommandError> fetch_access_token() const;
  // The organisation's cached token, else one fetched and cached.
  std::expected<std::string, CommandError> access_token() const;
  // Sends method to url with the token (fill adds the rest); on 401, once
  // more with a fresh token. That second answer is final.
  std::expected<http::Response, CommandError> authed_request(std::string_view method, const std::string& url,
                                                            const std::function<void(http::Request&)>& fill) const;

  std::expected<void, CommandError> test() const;
  std::expected<std::optional<std::string>, CommandError> search_contact_by_email(const std::string& email) override;
  std::expected<std::string, CommandError> create_task_for_contact(const std::string& contact_id,
                                                                  const std::string& title,
                                                                  const std::string& description,
                                                                  const std::string& date) override;

 private:
  std::string base() const;
  std::string cache_owner() const;
  CommandError redacted(CommandError error) const;
  // A data request's failure status as its sentence, with the status's kind.
  CommandError status_error(const http::Response& reply) const;
  // A guarded request to url: the instance's rule, then the outbound guard.
  std::expected<http::Response, CommandError> send_guarded(std::string_view method, const std::string& url,
                                                          const std::function<void(http::Request&)>& fill,
                                                          std::string_view failure_prefix) const;
  // A fresh token for this organisation, unless another task replaced
  // `refused` meanwhile; fetched by one task at a time.
  std::expected<std::string, CommandError> renewed_token(const std::optional<std::string>& refused) const;

  std::optional<std::string> instance_url_;
  std::optional<std::string> consumer_key_;
  std::optional<std::string> consumer_secret_;
  http::Client http_;
};

void register_commands(CommandTable& table);

namespace cmd {
CommandResult salesforce_connect(const security::KeyManager* keys, std::string_view instance_url,
                                 std::string_view consumer_key, std::string_view consumer_secret);
CommandResult salesforce_status(const security::KeyManager* keys);
CommandResult salesforce_test(const security::KeyManager* keys);
CommandResult salesforce_disconnect(const security::KeyManager* keys);
}  // namespace cmd

}  // namespace quil::integrations::salesforce
