#include "integrations/salesforce.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <mutex>
#include <utility>

#include "command/command.hpp"
#include "http/base_url.hpp"
#include "http/outbound_guard.hpp"
#include "http/shared_clients.hpp"
#include "security/key_manager.hpp"
#include "util/log.hpp"
#include "util/percent_encoding.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::integrations::salesforce {
namespace {

constexpr uint64_t kSalesforceTimeoutSecs = 30;
constexpr std::string_view kSalesforceNotConnected = "Salesforce is not connected";
constexpr std::string_view kSalesforceRequestFailed = "Salesforce リクエストに失敗しました: ";
constexpr std::string_view kSalesforceTokenFailed = "Salesforce トークンリクエストに失敗しました: ";
constexpr std::string_view kSalesforceHttpsOnly = "インスタンス URL は https:// で始めてください";

auto salesforce_log() { return util::logger("quil::integrations::salesforce"); }

// The process's one token, with the organisation (instance and consumer
// key) it belongs to. `state` is held only to read, replace or empty it;
// `renewal` is held across a token request, so tasks that need a new token
// at once fetch it one after another and the later ones find it cached.
struct SalesforceTokenCache {
  std::mutex state;
  std::string owner;
  std::optional<std::string> token;
  std::mutex renewal;
};

SalesforceTokenCache& salesforce_cache() {
  static SalesforceTokenCache cache;
  return cache;
}

std::optional<std::string> salesforce_cached_for(const std::string& owner) {
  SalesforceTokenCache& cache = salesforce_cache();
  std::lock_guard lock(cache.state);
  if (cache.owner != owner) return std::nullopt;
  return cache.token;
}

void salesforce_store_token(const std::string& owner, std::string token) {
  SalesforceTokenCache& cache = salesforce_cache();
  std::lock_guard lock(cache.state);
  cache.owner = owner;
  cache.token = std::move(token);
}

std::optional<std::string> salesforce_usable(std::optional<std::string> value) {
  if (!value || util::trim_white_space(*value).empty()) return std::nullopt;
  return value;
}

std::optional<std::string> salesforce_value(const security::KeyManager* keys, std::string_view secret,
                                            std::string_view variable) {
  if (keys != nullptr) {
    if (auto found = keys->get_key(secret); found && *found) return salesforce_usable(std::move(**found));
  }
  const char* value = std::getenv(std::string(variable).c_str());
  if (value == nullptr) return std::nullopt;
  return salesforce_usable(std::string(value));
}

std::string salesforce_refusal_text(const http::GuardRefusal& refusal) {
  using Kind = http::GuardRefusal::Kind;
  switch (refusal.kind) {
    case Kind::InvalidUrl:
      return "invalid instance URL: " + refusal.detail;
    case Kind::Scheme:
      return "unsupported scheme: " + refusal.detail;
    case Kind::NoHost:
      return "the instance URL has no host";
    case Kind::ResolveFailed:
      return fmt::format("could not resolve {}: {}", refusal.host, refusal.detail);
    case Kind::LiteralRefused:
    case Kind::Localhost:
    case Kind::ResolvedRefused:
      return "the instance address is not allowed (local or private network)";
  }
  return "the instance address is not allowed";
}

// A guard refusal's kind: a name that does not resolve is no answer; an
// address the guard refuses is not allowed.
ErrorKind salesforce_refusal_kind(const http::GuardRefusal& refusal) {
  using Kind = http::GuardRefusal::Kind;
  switch (refusal.kind) {
    case Kind::ResolveFailed:
      return ErrorKind::Network;
    case Kind::InvalidUrl:
    case Kind::Scheme:
    case Kind::NoHost:
      return ErrorKind::InvalidInput;
    case Kind::LiteralRefused:
    case Kind::Localhost:
    case Kind::ResolvedRefused:
      return ErrorKind::NotPermitted;
  }
  return ErrorKind::NotPermitted;
}

CommandError salesforce_not_configured() {
  return CommandError{ErrorKind::NotConfigured, std::string(kSalesforceNotConfigured)};
}

std::optional<security::KeyManager> salesforce_keys_of(CallContext& c) {
  if (auto held = c.state<security::KeyManagerState>("keychain").lock()) return **held;
  return std::nullopt;
}

std::string salesforce_strip_slashes(std::string_view text) {
  std::string out(util::trim_white_space(text));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

std::string build_contact_query(std::string_view email) {
  const std::string_view trimmed = util::trim_white_space(email);
  std::string doubled;
  for (char ch : trimmed) {
    if (ch == '\\') doubled += '\\';
    doubled += ch;
  }
  std::string escaped;
  for (char ch : doubled) {
    if (ch == '\'') escaped += '\\';
    escaped += ch;
  }
  return "SELECT Id FROM Contact WHERE Email = '" + escaped + "' LIMIT 1";
}

bool is_queryable_email(std::string_view email) {
  if (email.empty() || email.size() > 254 || !util::is_valid_utf8(email)) return false;
  for (unsigned char ch : email) {
    if (ch <= 0x20 || ch == 0x7f) return false;
  }
  const size_t at = email.find('@');
  if (at == 0 || at == std::string_view::npos || email.find('@', at + 1) != std::string_view::npos) return false;
  const std::string_view domain = email.substr(at + 1);
  const size_t dot = domain.find('.');
  return dot != std::string_view::npos && dot != 0 && !domain.ends_with('.') && domain.find("..") == domain.npos;
}

nlohmann::json build_task_create_body(std::string_view contact_id, std::string_view subject,
                                      std::string_view description, std::string_view date) {
  nlohmann::json body = {{"WhoId", contact_id},
                         {"Subject", util::utf8_truncate(util::trim_white_space(subject), 255)},
                         {"Description", description},
                         {"Status", "Completed"}};
  if (std::string_view day = util::trim_white_space(date); !day.empty()) body["ActivityDate"] = day;
  return body;
}

std::optional<std::string> parse_contact_query(const nlohmann::json& response) {
  if (!response.is_object()) return std::nullopt;
  auto records = response.find("records");
  if (records == response.end() || !records->is_array() || records->empty()) return std::nullopt;
  const auto& first = records->front();
  if (!first.is_object() || !first.contains("Id") || !first["Id"].is_string()) return std::nullopt;
  return first["Id"].get<std::string>();
}

std::expected<std::string, std::string> parse_task_create(const nlohmann::json& response) {
  if (!response.is_object() || !response.contains("success") || response["success"] != true) {
    return std::unexpected(std::string("Salesforce Task 作成レスポンスが success=false を返しました"));
  }
  if (!response.contains("id") || !response["id"].is_string()) {
    return std::unexpected(std::string("Salesforce Task 作成レスポンスに id がありません"));
  }
  return response["id"].get<std::string>();
}

std::string http_status_error(int status, std::string_view body) {
  switch (status) {
    case 401:
      return "Salesforce のアクセストークンが無効です (401)。設定で接続情報を確認してください。";
    case 403:
      return "Salesforce へのアクセスが拒否されました (403)。Connected App の権限/プロファイルを確認してください。";
    case 429:
      return "Salesforce の API リクエスト上限に達しました (429)。しばらく待って再試行してください。";
    default:
      return fmt::format("Salesforce API エラー ({}): {}", status, util::utf8_truncate(body, 200));
  }
}

std::string oauth_error_message(const nlohmann::json& response) {
  const bool has_error = response.is_object() && response.contains("error") && response["error"].is_string();
  if (!has_error) return "Salesforce トークン応答に access_token がありません";
  const std::string error = response["error"].get<std::string>();
  if (response.contains("error_description") && response["error_description"].is_string()) {
    return fmt::format("Salesforce OAuth エラー ({}): {}", error, response["error_description"].get<std::string>());
  }
  return fmt::format("Salesforce OAuth エラー ({})", error);
}

std::string oauth_status_error(int status, std::string_view body) {
  if (auto parsed = util::parse_json(body); parsed && parsed->is_object() && parsed->contains("error")) {
    return oauth_error_message(*parsed);
  }
  return fmt::format("Salesforce トークン取得エラー ({}): {}", status, util::utf8_truncate(body, 200));
}

ErrorKind oauth_status_kind(int status, std::string_view body) {
  // The token endpoint answers a refused consumer key or secret with an
  // OAuth error object (400 invalid_client, invalid_grant, ...).
  if (auto parsed = util::parse_json(body); parsed && parsed->is_object() && parsed->contains("error")) {
    return status >= 500 ? error_kind_of_status(status) : ErrorKind::KeyRefused;
  }
  return error_kind_of_status(status);
}

std::string instance_url_problem(std::string_view instance_url) {
  if (instance_url.starts_with("https://")) return "";
  // Plain http only to a loopback receiver the outbound guard lets through
  // (a test's fake organisation); nothing else travels in clear text.
  if (instance_url.starts_with("http://")) {
    auto read = http::parse_web_url(instance_url);
    if (read && read->scheme == "http" && http::is_loopback_host(read->host) && http::check_outbound_url(instance_url)) {
      return "";
    }
  }
  return std::string(kSalesforceHttpsOnly);
}

void clear_cached_token() {
  SalesforceTokenCache& cache = salesforce_cache();
  std::lock_guard lock(cache.state);
  cache.owner.clear();
  cache.token.reset();
}

SalesforceClient::SalesforceClient(std::optional<std::string> instance_url, std::optional<std::string> consumer_key,
                                   std::optional<std::string> consumer_secret, http::Client http)
    : instance_url_(std::move(instance_url)),
      consumer_key_(std::move(consumer_key)),
      consumer_secret_(std::move(consumer_secret)),
      http_(std::move(http)) {}

SalesforceClient SalesforceClient::from_keychain_or_env(const security::KeyManager* keys) {
  return SalesforceClient(salesforce_value(keys, kInstanceUrlSecret, kInstanceUrlEnv),
                          salesforce_value(keys, kConsumerKeySecret, kConsumerKeyEnv),
                          salesforce_value(keys, kConsumerSecretSecret, kConsumerSecretEnv),
                          http::client(kSalesforceTimeoutSecs));
}

std::string SalesforceClient::base() const { return salesforce_strip_slashes(instance_url_.value_or("")); }

std::string SalesforceClient::cache_owner() const { return base() + "\n" + consumer_key_.value_or(""); }

CommandError SalesforceClient::redacted(CommandError error) const {
  std::string text = without_secret(error.text(), consumer_secret_.value_or(""));
  if (auto token = salesforce_cached_for(cache_owner())) text = without_secret(std::move(text), *token);
  return error.with_text(std::move(text));
}

std::expected<http::Response, CommandError> SalesforceClient::send_guarded(
    std::string_view method, const std::string& url, const std::function<void(http::Request&)>& fill,
    std::string_view failure_prefix) const {
  if (std::string problem = instance_url_problem(base()); !problem.empty()) {
    return std::unexpected(CommandError{ErrorKind::InvalidInput, std::string(failure_prefix) + problem});
  }
  auto target = http::check_outbound_url(url);
  if (!target) {
    return std::unexpected(CommandError{salesforce_refusal_kind(target.error()),
                                        std::string(failure_prefix) + salesforce_refusal_text(target.error())});
  }
  http::Request request = http::outbound_request(std::string(method), *target);
  fill(request);
  auto reply = http_.send(request);
  if (!reply) {
    return std::unexpected(
        CommandError{http::error_kind(reply.error()), std::string(failure_prefix) + reply.error().message()});
  }
  return std::move(*reply);
}

std::expected<std::string, CommandError> SalesforceClient::fetch_access_token() const {
  if (!configured()) return std::unexpected(salesforce_not_configured());
  const std::string body = http::form_urlencode(
      {{"grant_type", "client_credentials"}, {"client_id", *consumer_key_}, {"client_secret", *consumer_secret_}});
  auto reply = send_guarded(
      "POST", base() + "/services/oauth2/token",
      [&](http::Request& r) { r.bytes(body, "application/x-www-form-urlencoded"); }, kSalesforceTokenFailed);
  if (!reply) return std::unexpected(redacted(reply.error()));
  if (!reply->success()) {
    return std::unexpected(redacted(
        CommandError{oauth_status_kind(reply->status, reply->body), oauth_status_error(reply->status, reply->body)}));
  }
  auto parsed = util::parse_json(reply->body);
  if (!parsed) {
    return std::unexpected(
        redacted(CommandError{ErrorKind::ServiceFailed, "Salesforce トークン応答の parse に失敗しました: " + parsed.error()}));
  }
  if (parsed->is_object() && parsed->contains("access_token") && (*parsed)["access_token"].is_string()) {
    return (*parsed)["access_token"].get<std::string>();
  }
  // An OAuth error object in a success answer is a refusal all the same.
  const bool refused = parsed->is_object() && parsed->contains("error") && (*parsed)["error"].is_string();
  return std::unexpected(
      redacted(CommandError{refused ? ErrorKind::KeyRefused : ErrorKind::ServiceFailed, oauth_error_message(*parsed)}));
}

std::expected<std::string, CommandError> SalesforceClient::renewed_token(const std::optional<std::string>& refused) const {
  const std::string owner = cache_owner();
  SalesforceTokenCache& cache = salesforce_cache();
  std::lock_guard renewing(cache.renewal);
  // Another task may have fetched while this one waited for its turn.
  if (auto current = salesforce_cached_for(owner); current && current != refused) return *current;
  if (refused) {
    std::lock_guard lock(cache.state);
    if (cache.owner == owner) cache.token.reset();
  }
  auto fresh = fetch_access_token();
  if (!fresh) return fresh;
  salesforce_store_token(owner, *fresh);
  return fresh;
}

std::expected<std::string, CommandError> SalesforceClient::access_token() const {
  if (auto cached = salesforce_cached_for(cache_owner())) return *cached;
  return renewed_token(std::nullopt);
}

std::expected<http::Response, CommandError> SalesforceClient::authed_request(
    std::string_view method, const std::string& url, const std::function<void(http::Request&)>& fill) const {
  auto token = access_token();
  if (!token) return std::unexpected(token.error());
  auto send_with = [&](const std::string& t) {
    return send_guarded(
        method, url,
        [&](http::Request& r) {
          r.header("Authorization", "Bearer " + t);
          fill(r);
        },
        kSalesforceRequestFailed);
  };
  auto reply = send_with(*token);
  if (!reply || reply->status != 401) return reply;
  auto fresh = renewed_token(*token);
  if (!fresh) return std::unexpected(fresh.error());
  return send_with(*fresh);
}

std::expected<void, CommandError> SalesforceClient::test() const {
  if (!configured()) return std::unexpected(salesforce_not_configured());
  auto reply = authed_request("GET", base() + std::string(kSalesforceApiPath) + "/", [](http::Request&) {});
  if (!reply) return std::unexpected(reply.error());
  if (!reply->success()) return std::unexpected(status_error(*reply));
  return {};
}

CommandError SalesforceClient::status_error(const http::Response& reply) const {
  return redacted(CommandError{error_kind_of_status(reply.status), http_status_error(reply.status, reply.body)});
}

std::expected<std::optional<std::string>, CommandError> SalesforceClient::search_contact_by_email(
    const std::string& email) {
  if (!configured()) return std::unexpected(CommandError{ErrorKind::NotConfigured, std::string(kSalesforceNotConfigured)});
  const std::string trimmed(util::trim_white_space(email));
  // What reaches the query is first a plain address; the escaping then
  // keeps its quotes and backslashes inside the literal.
  if (!is_queryable_email(trimmed)) {
    return std::unexpected(
        CommandError{ErrorKind::InvalidInput, "メールアドレスの形式が正しくありません: " + util::escape_for_log(trimmed)});
  }
  const std::string url = base() + std::string(kSalesforceApiPath) + "/query/?q=" +
                          util::percent_encode(build_contact_query(trimmed));
  auto reply = authed_request("GET", url, [](http::Request&) {});
  if (!reply) return std::unexpected(reply.error());
  if (!reply->success()) return std::unexpected(status_error(*reply));
  auto parsed = util::parse_json(reply->body);
  if (!parsed) {
    return std::unexpected(
        redacted(CommandError{ErrorKind::ServiceFailed, "Salesforce クエリ応答の parse に失敗しました: " + parsed.error()}));
  }
  return parse_contact_query(*parsed);
}

std::expected<std::string, CommandError> SalesforceClient::create_task_for_contact(const std::string& contact_id,
                                                                                   const std::string& title,
                                                                                   const std::string& description,
                                                                                   const std::string& date) {
  if (!configured()) return std::unexpected(CommandError{ErrorKind::NotConfigured, std::string(kSalesforceNotConfigured)});
  const nlohmann::json body = build_task_create_body(contact_id, title, description, date);
  auto reply = authed_request("POST", base() + std::string(kSalesforceApiPath) + "/sobjects/Task/",
                              [&](http::Request& r) { r.json(body); });
  if (!reply) return std::unexpected(reply.error());
  if (!reply->success()) return std::unexpected(status_error(*reply));
  auto parsed = util::parse_json(reply->body);
  if (!parsed) {
    return std::unexpected(
        redacted(CommandError{ErrorKind::ServiceFailed, "Salesforce Task 作成応答の parse に失敗しました: " + parsed.error()}));
  }
  auto id = parse_task_create(*parsed);
  if (!id) return std::unexpected(CommandError{ErrorKind::ServiceFailed, std::move(id.error())});
  return std::move(*id);
}

namespace cmd {

CommandResult salesforce_connect(const security::KeyManager* keys, std::string_view instance_url,
                                 std::string_view consumer_key, std::string_view consumer_secret) {
  const std::string url = salesforce_strip_slashes(instance_url);
  const std::string key(util::trim_white_space(consumer_key));
  const std::string secret(util::trim_white_space(consumer_secret));
  if (url.empty() || key.empty() || secret.empty()) {
    return std::unexpected(
        CommandError{ErrorKind::InvalidInput, "インスタンス URL・Consumer Key・Consumer Secret をすべて入力してください"});
  }
  if (std::string problem = instance_url_problem(url); !problem.empty()) {
    return std::unexpected(CommandError{ErrorKind::InvalidInput, std::move(problem)});
  }
  // A token of the organisation connected before is never tried here.
  clear_cached_token();
  const SalesforceClient client(url, key, secret, http::client(kSalesforceTimeoutSecs));
  if (auto tested = client.test(); !tested) return std::unexpected(tested.error());
  if (keys == nullptr) return std::unexpected(std::string("keychain unavailable"));
  for (auto [name, value] : {std::pair{kInstanceUrlSecret, &url}, std::pair{kConsumerKeySecret, &key},
                             std::pair{kConsumerSecretSecret, &secret}}) {
    if (auto stored = keys->set_key(name, *value); !stored) return std::unexpected(stored.error());
  }
  salesforce_log()->info("[Salesforce] Connected");
  return OrderedJson(nullptr);
}

CommandResult salesforce_status(const security::KeyManager* keys) {
  return OrderedJson{{"connected", SalesforceClient::from_keychain_or_env(keys).configured()}};
}

CommandResult salesforce_test(const security::KeyManager* keys) {
  const SalesforceClient client = SalesforceClient::from_keychain_or_env(keys);
  if (!client.configured()) {
    return std::unexpected(CommandError{ErrorKind::NotConfigured, std::string(kSalesforceNotConnected)});
  }
  if (auto tested = client.test(); !tested) return std::unexpected(tested.error());
  return OrderedJson(nullptr);
}

CommandResult salesforce_disconnect(const security::KeyManager* keys) {
  if (keys != nullptr) {
    for (std::string_view name : {kInstanceUrlSecret, kConsumerKeySecret, kConsumerSecretSecret}) {
      (void)keys->delete_key(name);
    }
  }
  clear_cached_token();
  salesforce_log()->info("[Salesforce] Disconnected");
  return OrderedJson(nullptr);
}

}  // namespace cmd

void register_commands(CommandTable& table) {
  table.when_done("salesforce_connect", kSecrets, [](CallContext& c) -> CommandResult {
    auto [url, key, secret] =
        c.args<std::string, std::string, std::string>("instanceUrl", "consumerKey", "consumerSecret");
    auto keys = salesforce_keys_of(c);
    return cmd::salesforce_connect(keys ? &*keys : nullptr, url, key, secret);
  });
  table.at_once("salesforce_status", kSecrets, [](CallContext& c) {
    auto keys = salesforce_keys_of(c);
    return cmd::salesforce_status(keys ? &*keys : nullptr);
  });
  table.when_done("salesforce_test", kSecrets, [](CallContext& c) {
    auto keys = salesforce_keys_of(c);
    return cmd::salesforce_test(keys ? &*keys : nullptr);
  });
  table.at_once("salesforce_disconnect", kSecrets, [](CallContext& c) {
    auto keys = salesforce_keys_of(c);
    return cmd::salesforce_disconnect(keys ? &*keys : nullptr);
  });
}

}  // namespace quil::integrations::salesforce
