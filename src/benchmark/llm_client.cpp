#include "benchmark/llm_client.hpp"

#include <array>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "http/base_url.hpp"
#include "http/shared_clients.hpp"
#include "http/status.hpp"
#include "llm/sonnet.hpp"
#include "security/key_manager.hpp"
#include "util/json.hpp"
#include "util/json_reader.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::benchmark {
namespace {

using util::assign;
using util::JsonField;
using util::JsonRead;
using util::JsonReader;
using util::JsonRecordForm;

constexpr uint64_t kTimeoutSecs = 180;
constexpr std::string_view kBaseUrlVariable = "QUIL_ANTHROPIC_BASE_URL";

struct Texts {
  std::string_view send;
  std::string_view api;
  std::string_view parse;
  std::string_view no_text;
};

const Texts& texts_of(MessageSet set) {
  static const Texts labels{"generate_event_summaries: HTTP send failed: ",
                            "generate_event_summaries: Anthropic API error: ",
                            "generate_event_summaries: response parse failed: ",
                            "generate_event_summaries: no text in response"};
  static const Texts recommendations{"benchmark llm: HTTP send failed: ", "benchmark llm: Anthropic API error: ",
                                     "benchmark llm: response parse failed: ",
                                     "benchmark llm: no text in API response"};
  return set == MessageSet::Labels ? labels : recommendations;
}

JsonRead<uint32_t> read_llm_u32(JsonReader& in) {
  auto value = util::read_integer_within(in, "u32", 0, std::numeric_limits<uint32_t>::max());
  if (!value) return std::unexpected(value.error());
  return static_cast<uint32_t>(*value);
}

struct ContentBlock {
  std::optional<std::string> text;
};
struct MessagesResponse {
  std::vector<ContentBlock> content;
  std::optional<TokenUsage> usage;
};

JsonRead<ContentBlock> read_block(JsonReader& in) {
  static const std::array<JsonField<ContentBlock>, 1> fields = {{
      {"text", "", false, util::read_member<&ContentBlock::text>},
  }};
  return util::read_record(in, fields, JsonRecordForm{"struct ContentBlock", ""});
}

JsonRead<TokenUsage> read_usage(JsonReader& in) {
  static const std::array<JsonField<TokenUsage>, 2> fields = {{
      {"input_tokens", "", false, [](JsonReader& r, TokenUsage& u) { return assign(u.input_tokens, read_llm_u32(r)); }},
      {"output_tokens", "", false, [](JsonReader& r, TokenUsage& u) { return assign(u.output_tokens, read_llm_u32(r)); }},
  }};
  return util::read_record(in, fields, JsonRecordForm{"struct TokenUsage", ""});
}

JsonRead<std::optional<TokenUsage>> read_optional_usage(JsonReader& in) {
  auto null = in.take_null();
  if (!null) return std::unexpected(null.error());
  if (*null) return std::optional<TokenUsage>();
  auto usage = read_usage(in);
  if (!usage) return std::unexpected(usage.error());
  return std::optional<TokenUsage>(*usage);
}

JsonRead<MessagesResponse> read_response(JsonReader& in) {
  using R = MessagesResponse;
  static const std::array<JsonField<R>, 2> fields = {{
      {"content", "", true,
       [](JsonReader& r, R& v) { return assign(v.content, util::read_list<ContentBlock>(r, read_block)); }},
      {"usage", "", false, [](JsonReader& r, R& v) { return assign(v.usage, read_optional_usage(r)); }},
  }};
  return util::read_record(in, fields, JsonRecordForm{"struct MessagesResponse", ""});
}

// The service's own error message, when the body is its error document.
std::optional<std::string> api_error_message(std::string_view body) {
  auto parsed = util::parse_json_unique_keys(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto error = parsed->find("error");
  if (error == parsed->end() || !error->is_object()) return std::nullopt;
  auto message = error->find("message");
  if (message == error->end() || !message->is_string()) return std::nullopt;
  return message->get<std::string>();
}

}  // namespace

std::expected<std::string, CommandError> get_anthropic_key(const security::KeyManager& keys) {
  if (auto stored = keys.get_key("anthropic_api_key"); stored && *stored) return **stored;
  const char* env = std::getenv("ANTHROPIC_API_KEY");
  if (env != nullptr && util::is_valid_utf8(env)) return std::string(env);
  return std::unexpected(CommandError{ErrorKind::NotConfigured, std::string(kAnthropicKeyMissing)});
}

std::string benchmark_model() {
  const char* env = std::getenv("SONNET_MODEL_ID");
  return env != nullptr ? std::string(env) : std::string("claude-sonnet-4-6");
}

std::string strip_code_fences(std::string_view text) {
  std::string_view s = util::trim_white_space(text);
  if (s.size() >= 7 && s.starts_with("```json")) {
    s.remove_prefix(7);
  } else if (s.size() >= 3 && s.starts_with("```")) {
    s.remove_prefix(3);
  } else {
    return std::string(s);
  }
  while (s.ends_with("```")) s.remove_suffix(3);
  return std::string(util::trim_white_space(s));
}

std::expected<MessagesReply, CommandError> call_messages_api(const std::string& key, const std::string& model,
                                                            std::string_view system_prompt,
                                                            std::string_view user_prompt, uint32_t max_tokens,
                                                            MessageSet set, std::optional<TokenUsage>* usage_read) {
  const Texts& t = texts_of(set);
  auto base = http::base_url(kBaseUrlVariable, llm::kAnthropicDefaultBaseUrl);
  if (!base) return std::unexpected(CommandError{ErrorKind::NotConfigured, std::string(t.send) + base.error()});
  const llm::SonnetClient client(llm::AnthropicDirect{key}, model, std::move(*base), http::client(kTimeoutSecs),
                                 http::client(kTimeoutSecs));
  llm::MessagesRequest request{.max_tokens = max_tokens, .system = std::string(system_prompt),
                               .text = std::string(user_prompt)};
  // The transport reads the whole body with the headers: a failure of
  // either is the send failure.
  auto response = client.send_message(request);
  if (!response) {
    return std::unexpected(CommandError{http::error_kind(response.error()), std::string(t.send) + response.error().message()});
  }
  if (!response->success()) {
    std::string detail = api_error_message(response->body).value_or("HTTP " + http::status_text(response->status));
    return std::unexpected(CommandError{http::status_kind(response->status), std::string(t.api) + detail});
  }
  auto reply = util::read_whole(response->body, read_response);
  if (!reply) return std::unexpected(CommandError{ErrorKind::ServiceFailed, std::string(t.parse) + reply.error().message()});
  if (usage_read != nullptr) *usage_read = reply->usage.value_or(TokenUsage{});
  for (const ContentBlock& block : reply->content) {
    if (block.text) return MessagesReply{*block.text, reply->usage.value_or(TokenUsage{})};
  }
  return std::unexpected(CommandError{ErrorKind::ServiceFailed, std::string(t.no_text)});
}

}  // namespace quil::benchmark
