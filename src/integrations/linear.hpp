// The Linear client: the one way this program talks to Linear's GraphQL
// API, and the settings commands of its section.
//
// A LinearClient is a plain value: the personal API key and the transport
// (the endpoint, the shared 30-second HTTP client). It keeps nothing between
// calls; from_keychain_or_env reads the key again each time. Every request
// is one POST of a GraphQL document to <base>/graphql with the key as the
// "Authorization" header (no scheme word), the only credential.
//
// A reply with status 200 whose JSON carries a non-empty "errors" array is
// a failure (its messages joined with "; "), whatever "data" holds. Errors
// never carry the key: a reply body quoted in an error has it replaced.
//   "Linear API key not configured"            (nothing sent)
//   "Linear request failed: <transport>"
//   "Linear response parse failed: <reader>"
//   http_status_error's texts for a status outside 200..299
// Each carries its kind: no key NotConfigured, no answer Network, a failure
// status by its status (error_kind_of_status), anything else ServiceFailed.
//
// Commands (settings page):
//   linear_connect {apiKey}      -> [LinearTeam]   viewer, then teams; stores the trimmed key
//   linear_status                -> {"connected"}  no request
//   linear_test                  -> null           one viewer query
//   linear_disconnect            -> null           never fails
//   linear_list_teams            -> [LinearTeam]
//   linear_send_action_item {itemId, teamId?} -> {"id", "identifier", "url"}
// Safe from any thread: clients share only the HTTP pool and the secret store.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "integrations/linear_loop.hpp"
#include "util/json.hpp"

namespace quil {
class CommandTable;
}
namespace quil::security {
class KeyManager;
struct FieldEncryption;
}
namespace quil::util {
template <class T>
class Guarded;
}

namespace quil::integrations::linear {

inline constexpr std::string_view kLinearDefaultBaseUrl = "https://api.linear.app";
inline constexpr std::string_view kLinearBaseUrlEnv = "QUIL_LINEAR_BASE_URL";
inline constexpr std::string_view kLinearKeySecret = "linear_api_key";
inline constexpr std::string_view kLinearKeyEnv = "LINEAR_API_KEY";
inline constexpr std::string_view kLinearNoKey = "Linear API key not configured";

inline constexpr std::string_view kViewerQuery = "{ viewer { id name email } }";
inline constexpr std::string_view kTeamsQuery = "{ teams(first: 250) { nodes { id name key } } }";
inline constexpr std::string_view kUsersQuery =
    "{ users(first: 250, filter: { active: { eq: true } }) { nodes { id name email } } }";
inline constexpr std::string_view kIssueCreateMutation =
    "mutation IssueCreate($input: IssueCreateInput!) { issueCreate(input: $input) { success issue { id identifier url "
    "} } }";

struct LinearTeam {
  std::string id;
  std::string name;
  std::string key;
  bool operator==(const LinearTeam&) const = default;
};

struct LinearViewer {
  std::string id;
  std::string name;
  std::string email;
};

// Where requests go. Production: QUIL_LINEAR_BASE_URL, else the public API;
// base_error is set when the variable is unusable, and every request then
// fails with it.
struct LinearTransport {
  std::string base_url;
  std::optional<std::string> base_error;
  http::Client http;

  static LinearTransport from_env();
};

// The member's string, or "" when it is missing or not a string.
std::string str_field(const nlohmann::json& value, std::string_view name);
// The joined "message"s of a non-empty "errors" array ("Linear GraphQL
// error" when none has a string message); none otherwise.
std::optional<std::string> graphql_error_message(const nlohmann::json& response);
// 401, 403 and 429 as fixed Japanese sentences; any other status as
// "Linear API エラー (<status>): <first 200 characters of body>".
std::string http_status_error(int status, std::string_view body);

// Request bodies, compact JSON with members in ascending order.
std::string issue_create_body(std::string_view team_id, std::string_view title, std::string_view description,
                              const std::optional<std::string>& assignee_id);

std::expected<LinearViewer, CommandError> parse_viewer(const nlohmann::json& response);
std::expected<std::vector<LinearTeam>, CommandError> parse_teams(const nlohmann::json& response);
std::expected<std::vector<LinearUser>, CommandError> parse_users(const nlohmann::json& response);
std::expected<CreatedIssue, CommandError> parse_issue_create(const nlohmann::json& response);

class LinearClient final : public IssueWriter {
 public:
  LinearClient(std::optional<std::string> key, LinearTransport transport);

  // The key from the secret store ("linear_api_key"); the variable
  // LINEAR_API_KEY only when the store has no value or fails. A value blank
  // after trimming is no key. keys may be null (environment only).
  static LinearClient from_keychain_or_env(const security::KeyManager* keys,
                                           LinearTransport transport = LinearTransport::from_env());

  bool has_key() const { return key_.has_value(); }

  // One POST; the reply's JSON, "errors" not examined.
  std::expected<nlohmann::json, CommandError> graphql(const std::string& body) const;
  std::expected<LinearViewer, CommandError> viewer() const;
  std::expected<std::vector<LinearTeam>, CommandError> teams() const;
  std::expected<std::vector<LinearUser>, CommandError> members() override;
  std::expected<CreatedIssue, CommandError> create_issue(const std::string& team_id, const std::string& title,
                                                        const std::string& description,
                                                        const std::optional<std::string>& assignee_id) override;

 private:
  std::optional<std::string> key_;
  LinearTransport transport_;
};

void register_commands(CommandTable& table);

// The commands' work; keys may be null (environment only). Requests go to
// LinearTransport::from_env().
namespace cmd {
CommandResult linear_connect(const security::KeyManager* keys, std::string_view api_key);
CommandResult linear_status(const security::KeyManager* keys);
CommandResult linear_test(const security::KeyManager* keys);
CommandResult linear_disconnect(const security::KeyManager* keys);
CommandResult linear_list_teams(const security::KeyManager* keys);
// Reads the tracked item on a connection of its own to the store in
// app_data, given the field key of encryption (may be null: no
// encryption state) so an encrypted item reads in clear, and closed before
// the first request; then teams, users, the issue.
CommandResult linear_send_action_item(const security::KeyManager* keys, const std::filesystem::path& app_data,
                                      util::Guarded<security::FieldEncryption>* encryption, std::string_view item_id,
                                      const std::optional<std::string>& team_id);
}  // namespace cmd

}  // namespace quil::integrations::linear
