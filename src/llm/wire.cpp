#include "llm/wire.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "http/base_url.hpp"
#include "http/status.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace quil::llm::wire {

namespace {

std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::string:
      return fmt::format("string {}", value.dump());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return fmt::format("number `{}`", value.dump());
  }
}

std::expected<const nlohmann::json*, std::string> required(const nlohmann::json& object, std::string_view key,
                                                            nlohmann::json::value_t type, std::string_view expecting) {
  if (!object.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected a map", describe(object)));
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (it->type() != type) return std::unexpected(fmt::format("invalid type: {}, expected {}", describe(*it), expecting));
  return &*it;
}

}  // namespace

std::optional<std::string> service_base_url(std::string_view env_name, std::string_view default_url) {
  auto url = http::base_url(env_name, default_url);
  if (!url) {
    util::logger("quil::llm")->warn("{}", url.error());
    return std::nullopt;
  }
  return *url;
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !util::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

const size_t kQuotedErrorChars = 300;

std::string error_message(std::string_view body, int status) {
  auto parsed = util::parse_json(body);
  if (parsed && parsed->is_object()) {
    auto error = parsed->find("error");
    if (error != parsed->end() && error->is_object()) {
      auto message = error->find("message");
      // A service's own words, cut short: an error text ends up in logs and
      // on the page, and a broken or hostile peer may send megabytes.
      if (message != error->end() && message->is_string()) {
        return util::utf8_truncate(message->get_ref<const std::string&>(), kQuotedErrorChars);
      }
    }
  }
  return "HTTP " + http::status_text(status);
}

std::expected<const nlohmann::json*, std::string> required_array(const nlohmann::json& object, std::string_view key) {
  return required(object, key, nlohmann::json::value_t::array, "a sequence");
}

std::expected<const nlohmann::json*, std::string> required_object(const nlohmann::json& object, std::string_view key) {
  return required(object, key, nlohmann::json::value_t::object, "a map");
}

LlmResult<nlohmann::json> json_reply(std::expected<http::Response, http::Error> response,
                                     LlmError::Kind undecodable) {
  if (!response) return std::unexpected(LlmError::from(response.error()));
  if (!response->success()) {
    if (response->status == 429) return std::unexpected(LlmError::rate_limited());
    return std::unexpected(LlmError::api(response->status, std::move(response->body)));
  }
  auto parsed = util::parse_json(response->body);
  if (!parsed) return std::unexpected(LlmError{undecodable, std::move(parsed.error())});
  return std::move(*parsed);
}

const nlohmann::json* member(const nlohmann::json* value, std::string_view key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

long long elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

std::string compact_head(const nlohmann::json& value) { return util::utf8_truncate(compact_json(value), 300); }

}  // namespace quil::llm::wire
