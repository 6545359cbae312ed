#include "integrations/linear.hpp"

#include <fmt/format.h>
#include <utility>

#include "action_items/tracker.hpp"
#include "command/command.hpp"
#include "db/db.hpp"
#include "http/base_url.hpp"
#include "http/shared_clients.hpp"
#include "security/encryption.hpp"
#include "security/key_manager.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::integrations::linear {
namespace {

constexpr uint64_t kLinearTimeoutSecs = 30;
constexpr std::string_view kLinearNotConnected = "Linear is not connected";

auto linear_log() { return util::logger("quil::integrations::linear"); }

std::string linear_query_body(std::string_view document) { return nlohmann::json{{"query", document}}.dump(); }

// The value decides when it is present: blank is no key.
std::optional<std::string> linear_usable(std::optional<std::string> value) {
  if (!value || util::trim_white_space(*value).empty()) return std::nullopt;
  return value;
}

// A failure with the key taken out: a service may echo what it was sent,
// in an error message or in a malformed answer the reader quotes.
template <typename T>
std::expected<T, CommandError> linear_keyless(std::expected<T, CommandError> result, const std::optional<std::string>& key) {
  if (!result && key) return std::unexpected(result.error().with_text(without_secret(result.error().text(), *key)));
  return result;
}

OrderedJson linear_teams_json(const std::vector<LinearTeam>& teams) {
  OrderedJson list = OrderedJson::array();
  for (const LinearTeam& t : teams) list.push_back({{"id", t.id}, {"name", t.name}, {"key", t.key}});
  return list;
}

std::optional<security::KeyManager> linear_keys_of(CallContext& c) {
  if (auto held = c.state<security::KeyManagerState>("keychain").lock()) return **held;
  return std::nullopt;
}

}  // namespace

LinearTransport LinearTransport::from_env() {
  LinearTransport t;
  if (auto base = http::base_url(kLinearBaseUrlEnv, kLinearDefaultBaseUrl)) {
    t.base_url = *base;
  } else {
    t.base_error = base.error();
  }
  t.http = http::client(kLinearTimeoutSecs);
  return t;
}

std::string str_field(const nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return "";
  auto it = value.find(name);
  if (it == value.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::optional<std::string> graphql_error_message(const nlohmann::json& response) {
  if (!response.is_object()) return std::nullopt;
  auto it = response.find("errors");
  if (it == response.end() || !it->is_array() || it->empty()) return std::nullopt;
  std::string joined;
  bool any = false;
  for (const auto& e : *it) {
    if (!e.is_object() || !e.contains("message") || !e["message"].is_string()) continue;
    if (any) joined += "; ";
    joined += e["message"].get<std::string>();
    any = true;
  }
  if (!any) return std::string("Linear GraphQL error");
  return joined;
}

std::string http_status_error(int status, std::string_view body) {
  switch (status) {
    case 401:
      return "Linear API キーが無効です (401)。設定で API キーを再登録してください。";
    case 403:
      return "Linear へのアクセスが拒否されました (403)。API キーの権限を確認してください。";
    case 429:
      return "Linear のレート制限に達しました (429)。しばらく待って再試行してください。";
    default:
      return fmt::format("Linear API エラー ({}): {}", status, util::utf8_truncate(body, 200));
  }
}

std::string issue_create_body(std::string_view team_id, std::string_view title, std::string_view description,
                              const std::optional<std::string>& assignee_id) {
  nlohmann::json input = {{"teamId", team_id}, {"title", title}, {"description", description}};
  if (assignee_id) input["assigneeId"] = *assignee_id;
  return nlohmann::json{{"query", kIssueCreateMutation}, {"variables", {{"input", std::move(input)}}}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<LinearViewer, CommandError> parse_viewer(const nlohmann::json& response) {
  if (auto e = graphql_error_message(response)) return std::unexpected(CommandError{ErrorKind::ServiceFailed, *e});
  const auto data = response.is_object() ? response.value("data", nlohmann::json()) : nlohmann::json();
  if (!data.is_object() || !data.contains("viewer") || data["viewer"].is_null()) {
    return std::unexpected(CommandError{ErrorKind::ServiceFailed, "Linear viewer response missing data.viewer"});
  }
  const auto& v = data["viewer"];
  return LinearViewer{str_field(v, "id"), str_field(v, "name"), str_field(v, "email")};
}

std::expected<std::vector<LinearTeam>, CommandError> parse_teams(const nlohmann::json& response) {
  if (auto e = graphql_error_message(response)) return std::unexpected(CommandError{ErrorKind::ServiceFailed, *e});
  const nlohmann::json* nodes = nullptr;
  if (response.is_object() && response.contains("data") && response["data"].is_object()) {
    const auto& data = response["data"];
    if (data.contains("teams") && data["teams"].is_object() && data["teams"].contains("nodes")) {
      nodes = &data["teams"]["nodes"];
    }
  }
  if (nodes == nullptr || !nodes->is_array()) {
    return std::unexpected(CommandError{ErrorKind::ServiceFailed, "Linear teams response missing data.teams.nodes"});
  }
  std::vector<LinearTeam> teams;
  for (const auto& n : *nodes) {
    LinearTeam t{str_field(n, "id"), str_field(n, "name"), str_field(n, "key")};
    if (!t.id.empty()) teams.push_back(std::move(t));
  }
  return teams;
}

std::expected<std::vector<LinearUser>, CommandError> parse_users(const nlohmann::json& response) {
  if (auto e = graphql_error_message(response)) return std::unexpected(CommandError{ErrorKind::ServiceFailed, *e});
  const nlohmann::json* nodes = nullptr;
  if (response.is_object() && response.contains("data") && response["data"].is_object()) {
    const auto& data = response["data"];
    if (data.contains("users") && data["users"].is_object() && data["users"].contains("nodes")) {
      nodes = &data["users"]["nodes"];
    }
  }
  if (nodes == nullptr || !nodes->is_array()) {
    return std::unexpected(CommandError{ErrorKind::ServiceFailed, "Linear users response missing data.users.nodes"});
  }
  std::vector<LinearUser> users;
  for (const auto& n : *nodes) {
    LinearUser u{str_field(n, "id"), str_field(n, "email")};
    if (!u.id.empty() && !u.email.empty()) users.push_back(std::move(u));
  }
  return users;
}

std::expected<CreatedIssue, CommandError> parse_issue_create(const nlohmann::json& response) {
  if (auto e = graphql_error_message(response)) return std::unexpected(CommandError{ErrorKind::ServiceFailed, *e});
  const nlohmann::json* created = nullptr;
  if (response.is_object() && response.contains("data") && response["data"].is_object() &&
      response["data"].contains("issueCreate") && !response["data"]["issueCreate"].is_null()) {
    created = &response["data"]["issueCreate"];
  }
  if (created == nullptr) return std::unexpected(CommandError{ErrorKind::ServiceFailed, "Linear issueCreate response missing data.issueCreate"});
  if (!created->is_object() || !created->contains("success") || (*created)["success"] != true) {
    return std::unexpected(CommandError{ErrorKind::ServiceFailed, "Linear issueCreate returned success=false"});
  }
  if (!created->contains("issue") || (*created)["issue"].is_null()) {
    return std::unexpected(CommandError{ErrorKind::ServiceFailed, "Linear issueCreate response missing issue"});
  }
  const auto& issue = (*created)["issue"];
  return CreatedIssue{str_field(issue, "id"), str_field(issue, "identifier"), str_field(issue, "url")};
}

LinearClient::LinearClient(std::optional<std::string> key, LinearTransport transport)
    : key_(std::move(key)), transport_(std::move(transport)) {}

LinearClient LinearClient::from_keychain_or_env(const security::KeyManager* keys, LinearTransport transport) {
  if (keys != nullptr) {
    // The key manager falls back to LINEAR_API_KEY itself; a stored value
    // (even a blank one) decides on its own.
    if (auto found = keys->get_key(kLinearKeySecret); found && *found) {
      return LinearClient(linear_usable(std::move(**found)), std::move(transport));
    }
  }
  std::optional<std::string> env;
  if (const char* value = std::getenv(std::string(kLinearKeyEnv).c_str())) env = value;
  return LinearClient(linear_usable(std::move(env)), std::move(transport));
}

std::expected<nlohmann::json, CommandError> LinearClient::graphql(const std::string& body) const {
  if (!key_) return std::unexpected(CommandError{ErrorKind::NotConfigured, std::string(kLinearNoKey)});
  if (transport_.base_error) {
    return std::unexpected(CommandError{ErrorKind::NotConfigured, "Linear request failed: " + *transport_.base_error});
  }
  http::Request request = http::Request::post(transport_.base_url + "/graphql");
  request.header("Authorization", *key_);
  request.bytes(body, "application/json");
  auto reply = transport_.http.send(request);
  if (!reply) {
    return std::unexpected(CommandError{http::error_kind(reply.error()), "Linear request failed: " + reply.error().message()});
  }
  if (!reply->success()) {
    return std::unexpected(
        CommandError{http::status_kind(reply->status), without_secret(http_status_error(reply->status, reply->body), *key_)});
  }
  auto parsed = util::parse_json(reply->body);
  if (!parsed) {
    return std::unexpected(
        CommandError{ErrorKind::ServiceFailed, without_secret("Linear response parse failed: " + parsed.error(), *key_)});
  }
  return std::move(*parsed);
}

std::expected<LinearViewer, CommandError> LinearClient::viewer() const {
  auto reply = graphql(linear_query_body(kViewerQuery));
  if (!reply) return std::unexpected(reply.error());
  return linear_keyless(parse_viewer(*reply), key_);
}

std::expected<std::vector<LinearTeam>, CommandError> LinearClient::teams() const {
  auto reply = graphql(linear_query_body(kTeamsQuery));
  if (!reply) return std::unexpected(reply.error());
  return linear_keyless(parse_teams(*reply), key_);
}

std::expected<std::vector<LinearUser>, CommandError> LinearClient::members() {
  auto reply = graphql(linear_query_body(kUsersQuery));
  if (!reply) return std::unexpected(reply.error());
  return linear_keyless(parse_users(*reply), key_);
}

std::expected<CreatedIssue, CommandError> LinearClient::create_issue(const std::string& team_id,
                                                                    const std::string& title,
                                                                    const std::string& description,
                                                                    const std::optional<std::string>& assignee_id) {
  auto reply = graphql(issue_create_body(team_id, title, description, assignee_id));
  if (!reply) return std::unexpected(reply.error());
  return linear_keyless(parse_issue_create(*reply), key_);
}

namespace cmd {

CommandResult linear_connect(const security::KeyManager* keys, std::string_view api_key) {
  const std::string trimmed(util::trim_white_space(api_key));
  if (trimmed.empty()) return std::unexpected(CommandError{ErrorKind::InvalidInput, "API キーを入力してください"});
  LinearClient client(trimmed, LinearTransport::from_env());
  if (auto viewer = client.viewer(); !viewer) return std::unexpected(viewer.error());
  auto teams = client.teams();
  if (!teams) return std::unexpected(teams.error());
  if (keys == nullptr) return std::unexpected(std::string("keychain unavailable"));
  if (auto stored = keys->set_key(kLinearKeySecret, trimmed); !stored) return std::unexpected(stored.error());
  linear_log()->info("[Linear] Connected ({} teams)", teams->size());
  return linear_teams_json(*teams);
}

CommandResult linear_status(const security::KeyManager* keys) {
  return OrderedJson{{"connected", LinearClient::from_keychain_or_env(keys).has_key()}};
}

CommandResult linear_test(const security::KeyManager* keys) {
  LinearClient client = LinearClient::from_keychain_or_env(keys);
  if (!client.has_key()) return std::unexpected(CommandError{ErrorKind::NotConfigured, std::string(kLinearNotConnected)});
  if (auto viewer = client.viewer(); !viewer) return std::unexpected(viewer.error());
  return OrderedJson(nullptr);
}

CommandResult linear_disconnect(const security::KeyManager* keys) {
  if (keys != nullptr) (void)keys->delete_key(kLinearKeySecret);
  linear_log()->info("[Linear] Disconnected");
  return OrderedJson(nullptr);
}

CommandResult linear_list_teams(const security::KeyManager* keys) {
  LinearClient client = LinearClient::from_keychain_or_env(keys);
  if (!client.has_key()) return std::unexpected(CommandError{ErrorKind::NotConfigured, std::string(kLinearNotConnected)});
  auto teams = client.teams();
  if (!teams) return std::unexpected(teams.error());
  return linear_teams_json(*teams);
}

CommandResult linear_send_action_item(const security::KeyManager* keys, const std::filesystem::path& app_data,
                                      security::EncryptionState* encryption, std::string_view item_id,
                                      const std::optional<std::string>& team_id) {
  LinearClient client = LinearClient::from_keychain_or_env(keys);
  if (!client.has_key()) {
    return std::unexpected(CommandError{ErrorKind::NotConfigured, "Linear が未連携です。設定から連携してください。"});
  }
  action_items::ItemForIssue item;
  {
    if (app_data.empty()) return std::unexpected(std::string("app data dir: not available"));
    auto conn = db::init_db(app_data);
    if (!conn) return std::unexpected("DB init failed: " + conn.error().message());
    // Without the key an encrypted item's task cannot be read.
    if (encryption != nullptr) {
      if (auto attached = security::attach_field_key(*encryption, *conn); !attached) {
        return std::unexpected("DB init failed: " + attached.error());
      }
    }
    auto row = action_items::item_for_issue(*conn, item_id);
    if (!row) return std::unexpected(CommandError{ErrorKind::NotFound, "アクションアイテムが見つかりません: " + row.error().message()});
    if (!*row) {
      return std::unexpected(
          CommandError{ErrorKind::NotFound, fmt::format("アクションアイテムが見つかりません: {}", "no such row")});
    }
    item = std::move(**row);
  }  // the connection is closed before the first request
  auto teams = client.teams();
  if (!teams) return std::unexpected(teams.error());
  const std::string wanted(util::trim_white_space(team_id.value_or("")));
  const LinearTeam* team = nullptr;
  if (!wanted.empty()) {
    for (const LinearTeam& t : *teams) {
      if (t.id == wanted) {
        team = &t;
        break;
      }
    }
    if (team == nullptr) return std::unexpected(CommandError{ErrorKind::NotFound, "指定されたチームが見つかりません"});
  } else {
    if (teams->empty()) return std::unexpected(CommandError{ErrorKind::NotFound, "Linear チームが見つかりません"});
    team = &teams->front();
  }
  // A failed listing only costs the assignee.
  const std::vector<LinearUser> users = client.members().value_or(std::vector<LinearUser>{});
  const std::optional<LinearUser> assignee = match_assignee_by_email(users, item.assignee);
  const std::string description = build_issue_description(item.meeting_title, item.deadline.value_or(""),
                                                          assignee ? std::string() : item.assignee,
                                                          item.description.value_or(""));
  std::optional<std::string> assignee_id;
  if (assignee) assignee_id = assignee->id;
  auto issue = client.create_issue(team->id, item.task, description, assignee_id);
  if (!issue) return std::unexpected(issue.error());
  return OrderedJson{{"id", issue->id}, {"identifier", issue->identifier}, {"url", issue->url}};
}

}  // namespace cmd

void register_commands(CommandTable& table) {
  table.when_done("linear_connect", kSecrets, [](CallContext& c) -> CommandResult {
    const std::string key = c.arg<std::string>("apiKey");
    auto keys = linear_keys_of(c);
    return cmd::linear_connect(keys ? &*keys : nullptr, key);
  });
  table.at_once("linear_status", kSecrets, [](CallContext& c) {
    auto keys = linear_keys_of(c);
    return cmd::linear_status(keys ? &*keys : nullptr);
  });
  table.when_done("linear_test", kSecrets, [](CallContext& c) {
    auto keys = linear_keys_of(c);
    return cmd::linear_test(keys ? &*keys : nullptr);
  });
  table.at_once("linear_disconnect", kSecrets, [](CallContext& c) {
    auto keys = linear_keys_of(c);
    return cmd::linear_disconnect(keys ? &*keys : nullptr);
  });
  table.when_done("linear_list_teams", kSecrets, [](CallContext& c) {
    auto keys = linear_keys_of(c);
    return cmd::linear_list_teams(keys ? &*keys : nullptr);
  });
  table.when_done("linear_send_action_item", kStore | kSecrets, [](CallContext& c) {
    const std::string item_id = c.arg<std::string>("itemId");
    const auto team_id = c.arg<std::optional<std::string>>("teamId");
    auto keys = linear_keys_of(c);
    return cmd::linear_send_action_item(keys ? &*keys : nullptr, c.paths().app_data,
                                        c.try_state<security::EncryptionState>(), item_id, team_id);
  });
}

}  // namespace quil::integrations::linear
