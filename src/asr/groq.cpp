#include "asr/groq.hpp"

#include <array>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/base_url.hpp"
#include "http/shared_clients.hpp"
#include "http/status.hpp"
#include "security/key_manager.hpp"
#include "util/json_reader.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::asr {
namespace {

// The reply, as far as it is read: choices[].message.content.
struct GroqChatMsg {
  std::string content;
};
struct GroqChoice {
  GroqChatMsg message;
};
struct GroqChatResponse {
  std::vector<GroqChoice> choices;
};

util::JsonRead<GroqChatResponse> read_groq_reply(std::string_view body) {
  using util::assign;
  using util::JsonField;
  using util::JsonReader;
  static const std::array<JsonField<GroqChatMsg>, 1> message_fields = {{
      {"content", "", true, util::read_member<&GroqChatMsg::content>},
  }};
  static const std::array<JsonField<GroqChoice>, 1> choice_fields = {{
      {"message", "", true,
       [](JsonReader& r, GroqChoice& c) {
         return assign(c.message, util::read_record(r, message_fields, util::JsonRecordForm{"struct ChatMsg", ""}));
       }},
  }};
  static const std::array<JsonField<GroqChatResponse>, 1> fields = {{
      {"choices", "", true,
       [](JsonReader& r, GroqChatResponse& reply) {
         return assign(reply.choices, util::read_list<GroqChoice>(r, [](JsonReader& in) {
                         return util::read_record(in, choice_fields, util::JsonRecordForm{"struct Choice", ""});
                       }));
       }},
  }};
  return util::read_whole(body, [](JsonReader& in) {
    return util::read_record(in, fields, util::JsonRecordForm{"struct ChatResponse", ""});
  });
}

}  // namespace

std::string SttError::message() const {
  switch (kind) {
    case Kind::Auth: return "auth error: " + detail;
    case Kind::Network: return "network error: " + detail;
    case Kind::Api: return fmt::format("api error {}: {}", http::status_text(status), util::utf8_truncate(body, 300));
    case Kind::AudioFormat: return "audio format: " + detail;
    case Kind::Timeout: return "timeout";
    case Kind::Parse: return "parse error: " + detail;
    case Kind::Other: return detail;
  }
  return detail;
}

SttError SttError::from(const http::Error& error) {
  switch (error.kind) {
    case http::ErrorKind::Timeout: return SttError{SttError::Kind::Timeout, {}, 0, {}};
    case http::ErrorKind::Transport:
    case http::ErrorKind::InvalidRequest: return SttError{SttError::Kind::Network, error.detail, 0, {}};
    case http::ErrorKind::Cancelled: break;
  }
  return SttError{SttError::Kind::Other, error.detail, 0, {}};
}

GroqWhisperClient::GroqWhisperClient(std::string api_key, http::Client client,
                                     std::expected<std::string, std::string> base_url)
    : api_key_(std::move(api_key)), client_(std::move(client)), base_url_(std::move(base_url)) {}

std::optional<GroqWhisperClient> GroqWhisperClient::from_env() {
  const char* env = std::getenv("GROQ_API_KEY");
  if (env == nullptr || *env == '\0' || !util::is_valid_utf8(env)) return std::nullopt;
  return GroqWhisperClient(env, http::client(kGroqTimeoutSecs), http::base_url(kGroqBaseUrlVariable, kGroqDefaultBaseUrl));
}

std::optional<GroqWhisperClient> GroqWhisperClient::from_secret_store(const security::KeyManager* keys) {
  auto key = security::service_key(keys, "groq_api_key");
  if (!key) return std::nullopt;
  return GroqWhisperClient(std::move(*key), http::client(kGroqTimeoutSecs),
                           http::base_url(kGroqBaseUrlVariable, kGroqDefaultBaseUrl));
}

std::expected<std::string, SttError> GroqWhisperClient::polish_with_llama_70b(std::string_view system_prompt,
                                                                             std::string_view text) const {
  if (!base_url_) return std::unexpected(SttError{SttError::Kind::Other, base_url_.error(), 0, {}});
  nlohmann::ordered_json body = {
      {"model", kGroqPolishModel},
      {"messages",
       {{{"role", "system"}, {"content", std::string(system_prompt)}},
        {{"role", "user"}, {"content", std::string(text)}}}},
      {"temperature", 0.0f},
      {"max_tokens", 1024u},
  };
  auto request = http::Request::post(*base_url_ + "/openai/v1/chat/completions");
  request.header("Authorization", "Bearer " + api_key_).json(body);
  auto response = client_.send(request);
  if (!response) return std::unexpected(SttError::from(response.error()));
  if (!response->success()) {
    return std::unexpected(SttError{SttError::Kind::Api, {}, static_cast<uint16_t>(response->status), response->body});
  }
  auto reply = read_groq_reply(response->body);
  if (!reply) {
    return std::unexpected(SttError{SttError::Kind::Other, "error decoding response body: " + reply.error().text, 0, {}});
  }
  if (reply->choices.empty()) return std::string();
  return std::string(util::trim_white_space(reply->choices.front().message.content));
}

}  // namespace quil::asr
