#include "llm/bedrock.hpp"

#include <chrono>

#include <fmt/format.h>

#include "http/status.hpp"
#include "llm/sigv4.hpp"
#include "llm/wire.hpp"
#include "util/json.hpp"
#include "util/json_writer.hpp"
#include "util/percent_encoding.hpp"
#include "util/utf8.hpp"

namespace quil::llm {

namespace {

// Every byte but the unreserved ones percent-encoded: a model id such as
// "anthropic.claude-...-v1:0" becomes one path segment.
std::string path_segment(std::string_view s) { return util::percent_encode(s); }

struct Address {
  std::string host;    // authority as the Host header carries it
  std::string prefix;  // path before /model
};

Address split(std::string_view url) {
  size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  size_t slash = rest.find('/');
  return {std::string(rest.substr(0, slash)), slash == std::string_view::npos ? "" : std::string(rest.substr(slash))};
}

ConverseError failure(ConverseError::Kind kind, std::string text) {
  ConverseError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

// The service's own message of an error body ({"message": ...}), or the status.
std::string status_message(std::string_view body, int status) {
  auto parsed = util::parse_json(body);
  if (parsed && parsed->is_object()) {
    for (const char* key : {"message", "Message"}) {
      auto it = parsed->find(key);
      if (it != parsed->end() && it->is_string()) {
        return fmt::format("{}: {}", http::status_text(status),
                           util::utf8_truncate(it->get_ref<const std::string&>(), wire::kQuotedErrorChars));
      }
    }
  }
  return http::status_text(status);
}

}  // namespace

BedrockRuntime::BedrockRuntime(std::string region, std::string base_url, http::Client http)
    : region_(std::move(region)), base_url_(std::move(base_url)), http_(std::move(http)) {}

std::optional<std::string> BedrockRuntime::base_url_for(std::string_view region) {
  return wire::service_base_url("QUIL_BEDROCK_BASE_URL", fmt::format("https://bedrock-runtime.{}.amazonaws.com", region));
}

std::string converse_body(const ConverseRequest& request) {
  OrderedJson body = {
      {"messages", OrderedJson::array({{{"role", "user"}, {"content", OrderedJson::array({{{"text", request.user_message}}})}}})},
      {"system", OrderedJson::array({{{"text", request.system_prompt}}})},
      {"inferenceConfig", {{"maxTokens", request.max_tokens}}},
  };
  return util::json_text(body);
}

std::expected<std::string, ConverseError> BedrockRuntime::converse(const ConverseRequest& request) const {
  auto credentials = load_aws_credentials();
  if (!credentials) return std::unexpected(failure(ConverseError::Kind::Credentials, credentials.error()));

  Address address = split(base_url_);
  std::string path = fmt::format("{}/model/{}/converse", address.prefix, path_segment(request.model));
  std::string body = converse_body(request);
  http::Request post = http::Request::post(base_url_.substr(0, base_url_.size() - address.prefix.size()) + path);
  post.bytes(body, "application/json");
  post.header("accept", "application/json");
  SigV4Request to_sign{.method = "POST",
                       .host = address.host,
                       .path = path,
                       .query = "",
                       .headers = {{"content-type", "application/json"}, {"accept", "application/json"}},
                       .body = body};
  for (http::Header& h : sign_v4(to_sign, *credentials, {region_, "bedrock"}, std::chrono::system_clock::now())) {
    post.header(std::move(h.name), std::move(h.value));
  }

  auto response = http_.send(post);
  if (!response) {
    ConverseError e = failure(ConverseError::Kind::Transport, response.error().detail);
    e.http_error = response.error();
    return std::unexpected(std::move(e));
  }
  if (!response->success()) {
    ConverseError e = failure(ConverseError::Kind::Status, status_message(response->body, response->status));
    e.status = response->status;
    e.body = std::move(response->body);
    return std::unexpected(std::move(e));
  }
  auto parsed = util::parse_json(response->body);
  if (!parsed) return std::unexpected(failure(ConverseError::Kind::Parse, parsed.error()));
  const nlohmann::json* content = wire::member(wire::member(wire::member(&*parsed, "output"), "message"), "content");
  if (content != nullptr && content->is_array()) {
    for (const nlohmann::json& block : *content) {
      const nlohmann::json* text = wire::member(&block, "text");
      if (text != nullptr && text->is_string()) return text->get<std::string>();
    }
  }
  return std::unexpected(failure(ConverseError::Kind::NoText, "No text content in Bedrock response"));
}

}  // namespace quil::llm
