#include "llm/sonnet.hpp"

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "http/shared_clients.hpp"
#include "http/status.hpp"
#include "llm/bedrock.hpp"
#include "llm/notes_system_prompt.hpp"
#include "llm/wire.hpp"
#include "security/key_manager.hpp"
#include "util/json.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace quil::llm {

namespace {

constexpr std::string_view kSonnetNotesPromptHead = R"P(あなたはプロフェッショナルなAI議事録アシスタントです。
以下のJSON形式で日本語の議事録を生成してください。

)P";

constexpr std::string_view kSonnetNotesPromptRules = R"P(## ルール
1. decisionsには「〜しないことを決めた」ネガティブ決定も含めること
2. 会議中に完了済みと報告されたタスクはstatusを「完了」と明記
3. 具体的な数値・金額・割合は必ずkey_numbersまたは該当フィールドに記録
4. 冒頭の挨拶・雑談・「テスト」「録音開始」などのセットアップ発話は無視すること。会議の本題は最初の1〜2分を除いた内容を重視すること
5. open_questions: 会議中に提起されたが結論が出なかった質問・次回への持ち越し事項・「要確認」と発言された項目を必ず抽出すること（該当なしなら空配列）
6. risks: 「懸念」「不安」「リスク」「課題」と明示された発言、および期限遅延・予算超過・依存関係の不確実性が示唆された箇所を必ず抽出すること（該当なしなら空配列）
7. 「該当なし」を理由にスキーマフィールドを省略しないこと。空配列 [] を出力すること

## 出力形式（厳守）
応答はJSONオブジェクトのみ出力してください。説明文・前置き・コードブロック（```）を一切含めないでください。必ず { から始めて } で終わること。)P";

const std::string& sonnet_notes_prompt_text() {
  static const std::string text =
      std::string(kSonnetNotesPromptHead) +
      compact_notes_schema({.summary = "会議全体の要約（決定事項・主要論点・結論を網羅。長さは user prompt の指示に従う）",
                            .suggestions = "次のステップ・効率化案・見落としの指摘",
                            .open_questions = "未解決の質問や議題",
                            .risks = "検出されたリスクや懸念事項"}) +
      std::string(kSonnetNotesPromptRules);
  return text;
}

}  // namespace

const std::string_view kSonnetNotesSystemPrompt = sonnet_notes_prompt_text();

namespace {

constexpr uint32_t kSonnetNotesMaxTokens = 8192;
constexpr uint32_t kSonnetV3MaxTokens = 24000;
constexpr uint32_t kV3ThinkingBudget = 16000;
constexpr uint32_t kV3BedrockMaxTokens = 16384;
constexpr uint32_t kDefaultMaxTokens = 4096;
constexpr uint64_t kSonnetTimeoutSecs = 300;
constexpr uint64_t kLongTimeoutSecs = 1800;
constexpr double kSonnetInputUsdPerMillion = 3.0;
constexpr double kSonnetOutputUsdPerMillion = 15.0;

std::shared_ptr<spdlog::logger> sonnet_log() { return util::logger("quil::llm::sonnet"); }

bool bedrock_selected() { return wire::env_text("LLM_BACKEND") == "bedrock"; }

std::optional<SonnetClient> direct_client(std::string key) {
  auto base = wire::service_base_url("QUIL_ANTHROPIC_BASE_URL", kAnthropicDefaultBaseUrl);
  if (!base) return std::nullopt;
  return SonnetClient(AnthropicDirect{std::move(key)}, wire::env_text("SONNET_MODEL_ID").value_or("claude-sonnet-4-6"),
                      std::move(*base), http::client(kSonnetTimeoutSecs), http::client(kLongTimeoutSecs));
}

double cost_usd(uint64_t in, uint64_t out) {
  return static_cast<double>(in) / 1e6 * kSonnetInputUsdPerMillion + static_cast<double>(out) / 1e6 * kSonnetOutputUsdPerMillion;
}

// The Messages API's content array of a success body, or the reading error.
std::expected<nlohmann::json, std::string> messages_reply(std::string_view body) {
  auto parsed = util::parse_json(body);
  if (!parsed) return std::unexpected("Failed to parse API response: " + parsed.error());
  if (auto content = wire::required_array(*parsed, "content"); !content) {
    return std::unexpected("Failed to parse API response: " + content.error());
  }
  return std::move(*parsed);
}

// The first-text-block rule (first block of type "text"), or with
// any_type the first block that carries a text at all.
std::optional<std::string> reply_text(const nlohmann::json& reply, bool any_type) {
  for (const nlohmann::json& block : reply["content"]) {
    if (!block.is_object()) continue;
    auto text = block.find("text");
    bool has_text = text != block.end() && text->is_string();
    if (any_type) {
      if (has_text) return text->get<std::string>();
      continue;
    }
    auto type = block.find("type");
    if (type != block.end() && type->is_string() && *type == "text") {
      if (has_text) return text->get<std::string>();
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// ---- the one-pass reading of a success reply ----
//
// A notes reply carries the notes as one long escaped string; reading it
// into a document and then copying the string out costs more than the
// rest of the request. The quick reading below walks the body once,
// decodes only the chosen text, and follows the document reading's rules
// to the letter (for a key given twice the last one counts). It answers
// only where that reading would succeed with a text: anything else (not
// UTF-8, not JSON, nested deeper than its reader goes, a byte-order mark,
// no such text) gives nullopt, and the document reading decides with its
// own error texts.

struct QuickReply {
  std::string text;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
};

// A count as the document reading takes it: an integer without sign,
// fraction or exponent that fits 64 bits; anything else counts 0.
uint64_t quick_count(std::string_view token) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  return ec == std::errc() && end == token.data() + token.size() ? value : 0;
}

// Reads one member value that is used only when it is a string.
bool quick_string_member(util::JsonReader& in, std::optional<std::string>& value) {
  auto kind = in.peek();
  if (!kind) return false;
  if (*kind != util::JsonReader::Kind::String) {
    value.reset();
    return in.skip_value().has_value();
  }
  auto text = in.read_string();
  if (!text) return false;
  value = std::move(*text);
  return true;
}

// Reads one object, handing each key to read_member, which reads its value.
template <class F>
bool quick_object(util::JsonReader& in, F read_member) {
  if (!in.begin_object()) return false;
  for (;;) {
    auto key = in.next_key();
    if (!key) return false;
    if (!*key) return in.end_object().has_value();
    if (!in.colon() || !read_member(**key)) return false;
  }
}

bool quick_usage(util::JsonReader& in, QuickReply& reply) {
  reply.input_tokens = reply.output_tokens = 0;
  auto kind = in.peek();
  if (!kind) return false;
  if (*kind != util::JsonReader::Kind::Object) return in.skip_value().has_value();
  return quick_object(in, [&](const std::string& key) {
    auto token = in.skip_value();
    if (!token) return false;
    if (key == "input_tokens") reply.input_tokens = quick_count(*token);
    if (key == "output_tokens") reply.output_tokens = quick_count(*token);
    return true;
  });
}

// The content array: the text reply_text would pick, in chosen.
bool quick_content(util::JsonReader& in, bool any_type, std::optional<std::string>& chosen) {
  chosen.reset();
  auto kind = in.peek();
  if (!kind || *kind != util::JsonReader::Kind::Array || !in.begin_array()) return false;
  bool decided = false;
  for (;;) {
    auto more = in.next_element();
    if (!more) return false;
    if (!*more) break;
    auto element = in.peek();
    if (!element) return false;
    if (decided || *element != util::JsonReader::Kind::Object) {
      if (!in.skip_value()) return false;
      continue;
    }
    std::optional<std::string> text, type;
    const bool read = quick_object(in, [&](const std::string& key) {
      if (key == "text") return quick_string_member(in, text);
      if (key == "type") return quick_string_member(in, type);
      return in.skip_value().has_value();
    });
    if (!read) return false;
    if (any_type ? text.has_value() : type == "text") {
      chosen = std::move(text);
      decided = true;
    }
  }
  return in.end_array().has_value();
}

std::optional<QuickReply> quick_messages_reply(std::string_view body, bool any_type) {
  if (!util::is_valid_utf8(body)) return std::nullopt;
  util::JsonReader in(body);
  QuickReply reply;
  std::optional<std::string> text;
  bool has_content = false;
  const bool read = quick_object(in, [&](const std::string& key) {
    if (key == "content") {
      has_content = true;
      return quick_content(in, any_type, text);
    }
    if (key == "usage") return quick_usage(in, reply);
    return in.skip_value().has_value();
  });
  if (!read || !in.finish() || !has_content || !text) return std::nullopt;
  reply.text = std::move(*text);
  return reply;
}

uint64_t sonnet_usage_count(const nlohmann::json& reply, const char* key) {
  auto usage = reply.find("usage");
  if (usage == reply.end() || !usage->is_object()) return 0;
  auto count = usage->find(key);
  return count != usage->end() && count->is_number_unsigned() ? count->get<uint64_t>() : 0;
}

}  // namespace

SonnetClient::SonnetClient(SonnetBackend backend, std::string model, std::string base_url, http::Client http,
                           http::Client long_http)
    : backend_(std::move(backend)),
      model_(std::move(model)),
      base_url_(std::move(base_url)),
      http_(std::move(http)),
      long_http_(std::move(long_http)) {}

std::optional<SonnetClient> SonnetClient::from_keychain_or_env(const security::KeyManager& keychain) {
  if (bedrock_selected()) return from_env();
  auto key = keychain.get_key("anthropic_api_key");
  if (key && *key) return direct_client(std::move(**key));
  return from_env();
}


std::optional<SonnetClient> SonnetClient::from_env() {
  if (bedrock_selected()) {
    std::string region = wire::env_text("AWS_REGION").value_or("ap-northeast-1");
    auto base = BedrockRuntime::base_url_for(region);
    if (!base) return std::nullopt;
    return SonnetClient(Bedrock{std::move(region)},
                        wire::env_text("SONNET_MODEL_ID").value_or("anthropic.claude-sonnet-4-6-20250514-v1:0"),
                        std::move(*base), http::client(kSonnetTimeoutSecs), http::client(kLongTimeoutSecs));
  }
  auto key = wire::env_text("ANTHROPIC_API_KEY");
  if (!key) return std::nullopt;
  return direct_client(std::move(*key));
}

namespace {

// Everything of a Messages API body before the user message's text.
void messages_body_head(std::string& body, std::string_view model, uint32_t max_tokens,
                        std::optional<uint32_t> thinking_budget, std::string_view system_prompt) {
  body += "{\"model\":";
  util::append_json_string(body, model);
  body += fmt::format(",\"max_tokens\":{}", max_tokens);
  if (thinking_budget) body += fmt::format(",\"thinking\":{{\"type\":\"enabled\",\"budget_tokens\":{}}}", *thinking_budget);
  body += ",\"system\":";
  util::append_json_string(body, system_prompt);
  body += ",\"messages\":[{\"role\":\"user\",\"content\":";
}

}  // namespace

std::string messages_body(std::string_view model, uint32_t max_tokens, std::optional<uint32_t> thinking_budget,
                          std::string_view system_prompt, std::string_view user_message,
                          std::string_view image_media_type, std::string_view image_data) {
  // Written by hand: the user message is a whole transcript, and a generic
  // JSON value would copy and re-scan it several times.
  std::string body;
  body.reserve(model.size() + system_prompt.size() + user_message.size() + user_message.size() / 32 + image_data.size() +
               240);
  messages_body_head(body, model, max_tokens, thinking_budget, system_prompt);
  if (image_media_type.empty()) {
    util::append_json_string(body, user_message);
  } else {
    body += "[{\"type\":\"image\",\"source\":{\"type\":\"base64\",\"media_type\":";
    util::append_json_string(body, image_media_type);
    body += ",\"data\":";
    util::append_json_string(body, image_data);
    body += "}},{\"type\":\"text\",\"text\":";
    util::append_json_string(body, user_message);
    body += "}]";
  }
  body += "}]}";
  return body;
}

std::string notes_messages_body(std::string_view model, uint32_t max_tokens, std::optional<uint32_t> thinking_budget,
                                std::string_view system_prompt, const NotesPromptInput& input,
                                std::string_view nonce, bool provider_only) {
  std::string body;
  body.reserve(model.size() + system_prompt.size() + system_prompt.size() / 32 + 240);
  messages_body_head(body, model, max_tokens, thinking_budget, system_prompt);
  body += '"';
  append_notes_prompt_json(body, input, nonce, provider_only);
  body += "\"}]}";
  return body;
}

namespace {

// A request of the Messages API's address with the direct key and the
// version every call names.
http::Request anthropic_request(http::Request request, const SonnetBackend& backend) {
  request.header("x-api-key", std::get<AnthropicDirect>(backend).api_key);
  request.header("anthropic-version", "2023-06-01");
  return request;
}

// A notes request's failure status: the model asked for no longer exists
// when the service answers 404 (Anthropic's not_found_error, Bedrock's
// ResourceNotFoundException) or 410; any other by its status.
ErrorKind notes_status_kind(int status) {
  if (status == 404 || status == 410) return ErrorKind::NotFound;
  return http::status_kind(status);
}

}  // namespace

http::Request SonnetClient::messages_request(std::string body) const {
  http::Request request = anthropic_request(http::Request::post(base_url_ + "/v1/messages"), backend_);
  request.bytes(std::move(body), "application/json");
  return request;
}

std::expected<http::Response, http::Error> SonnetClient::check_key() const {
  return http_.send(anthropic_request(http::Request::get(base_url_ + "/v1/models"), backend_));
}

std::expected<http::Response, http::Error> SonnetClient::send_message(const MessagesRequest& request) const {
  return http_.send(messages_request(messages_body(model_, request.max_tokens, {}, request.system, request.text,
                                                   request.image_media_type, request.image_data)));
}

std::expected<nlohmann::json, CommandError> SonnetClient::complete_json(std::string_view system_prompt,
                                                                        std::string_view user_message) const {
  if (std::holds_alternative<Bedrock>(backend_)) {
    return std::unexpected(CommandError{
        ErrorKind::NotConfigured, "complete_json: Bedrock backend not implemented — Phase 1 dogfood uses AnthropicDirect only"});
  }
  auto response = http_.send(messages_request(messages_body(model_, kDefaultMaxTokens, {}, system_prompt, user_message)));
  if (!response) {
    return std::unexpected(CommandError{http::error_kind(response.error()), "HTTP request failed: " + response.error().detail});
  }
  if (!response->success()) {
    return std::unexpected(CommandError{http::status_kind(response->status),
                                        fmt::format("Anthropic API error {}: {}", http::status_text(response->status),
                                                    wire::error_message(response->body, response->status))});
  }
  auto reply = messages_reply(response->body);
  if (!reply) return std::unexpected(CommandError{ErrorKind::ServiceFailed, reply.error()});
  auto text = reply_text(*reply, false);
  if (!text) return std::unexpected(CommandError{ErrorKind::ServiceFailed, "No text content in API response"});
  auto value = util::parse_json(extract_json(*text));
  if (!value) {
    return std::unexpected(CommandError{ErrorKind::ServiceFailed,
                                        fmt::format("LLM output is not valid JSON: {}; raw: {}", value.error(), *text)});
  }
  return std::move(*value);
}

LlmResult<std::string> SonnetClient::generate_text(std::string_view system_prompt, std::string_view user_message,
                                                   std::optional<uint32_t> max_tokens) const {
  uint32_t limit = max_tokens.value_or(kDefaultMaxTokens);
  if (const auto* bedrock = std::get_if<Bedrock>(&backend_)) {
    // Bedrock answers text requests through Converse, so a Bedrock provider
    // at the head of a tier chain is usable.
    BedrockRuntime runtime(bedrock->region, base_url_, http_);
    auto text = runtime.converse({model_, system_prompt, user_message, limit});
    if (text) return std::move(*text);
    switch (text.error().kind) {
      case ConverseError::Kind::Credentials:
        return std::unexpected(LlmError::auth(text.error().text));
      case ConverseError::Kind::Transport:
        return std::unexpected(LlmError::from(text.error().http_error));
      case ConverseError::Kind::Status:
        if (text.error().status == 429) return std::unexpected(LlmError::rate_limited());
        return std::unexpected(LlmError::api(text.error().status, std::move(text.error().body)));
      default:
        return std::unexpected(LlmError::parse(text.error().text));
    }
  }
  auto reply = wire::json_reply(http_.send(messages_request(messages_body(model_, limit, {}, system_prompt, user_message))),
                                LlmError::Kind::Other);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Only the very first block counts here.
  const nlohmann::json* content = wire::member(&*reply, "content");
  if (content != nullptr && content->is_array() && !content->empty()) {
    if (const nlohmann::json* text = wire::member(&content->front(), "text"); text != nullptr && text->is_string()) {
      return text->get<std::string>();
    }
  }
  return std::unexpected(LlmError::parse("missing content[0].text"));
}

std::expected<meetings::MeetingNotes, std::string> notes_from_messages_reply(std::string_view body, bool first_text_type,
                                                                   uint64_t* input_tokens, uint64_t* output_tokens) {
  if (auto quick = quick_messages_reply(body, !first_text_type)) {
    if (input_tokens) *input_tokens = quick->input_tokens;
    if (output_tokens) *output_tokens = quick->output_tokens;
    return read_notes_reply(extract_json(quick->text));
  }
  auto reply = messages_reply(body);
  if (!reply) return std::unexpected(reply.error());
  auto text = reply_text(*reply, !first_text_type);
  if (!text) return std::unexpected(std::string("No text content in API response"));
  if (input_tokens) *input_tokens = sonnet_usage_count(*reply, "input_tokens");
  if (output_tokens) *output_tokens = sonnet_usage_count(*reply, "output_tokens");
  return read_notes_reply(extract_json(*text));
}

LlmResult<meetings::MeetingNotes> SonnetClient::generate_notes(const NotesPromptInput& input) const {
  // The direct request's body is written straight from the inputs: one pass
  // over the transcript, no message string of its own.
  std::expected<meetings::MeetingNotes, std::string> notes;
  if (std::holds_alternative<Bedrock>(backend_)) {
    auto bedrock = notes_bedrock(kSonnetNotesSystemPrompt, build_provider_notes_prompt(input), kSonnetNotesMaxTokens, false);
    if (bedrock) notes = std::move(*bedrock);
    else notes = std::unexpected(bedrock.error().text());
  } else {
    notes = notes_direct(notes_messages_body(model_, kSonnetNotesMaxTokens, {}, kSonnetNotesSystemPrompt, input,
                                             new_prompt_nonce(), true));
  }
  if (!notes) return std::unexpected(LlmError::other(std::move(notes.error())));
  return std::move(*notes);
}

std::expected<meetings::MeetingNotes, std::string> SonnetClient::notes_direct(std::string body) const {
  auto response = http_.send(messages_request(std::move(body)));
  if (!response) return std::unexpected("HTTP request failed: " + response.error().detail);
  if (!response->success()) {
    return std::unexpected("Anthropic API error: " + wire::error_message(response->body, response->status));
  }
  return notes_from_messages_reply(response->body, false);
}

std::expected<meetings::MeetingNotes, CommandError> SonnetClient::generate_notes_v3(const NotesPromptInput& input,
                                                                         std::string_view system_prompt) const {
  std::string user_message = build_notes_prompt_inner(input);
  if (std::holds_alternative<Bedrock>(backend_)) {
    return notes_bedrock(system_prompt, user_message, kV3BedrockMaxTokens, true);
  }
  return notes_direct_v3(system_prompt, user_message);
}

std::expected<meetings::MeetingNotes, CommandError> SonnetClient::notes_direct_v3(std::string_view system_prompt,
                                                                       std::string_view user_message) const {
  auto start = std::chrono::steady_clock::now();
  auto response = long_http_.send(
      messages_request(messages_body(model_, kSonnetV3MaxTokens, kV3ThinkingBudget, system_prompt, user_message)));
  if (!response) {
    return std::unexpected(CommandError{http::error_kind(response.error()), "HTTP request failed: " + response.error().detail});
  }
  if (!response->success()) {
    return std::unexpected(CommandError{notes_status_kind(response->status),
                                        fmt::format("Anthropic API error {}: {}", http::status_text(response->status),
                                                    wire::error_message(response->body, response->status))});
  }
  uint64_t in = 0;
  uint64_t out = 0;
  auto notes = notes_from_messages_reply(response->body, true, &in, &out);
  if (!notes) return std::unexpected(CommandError{ErrorKind::ServiceFailed, std::move(notes.error())});
  if (in == 0) in = user_message.size() / 4;
  uint64_t think = std::min<uint64_t>(out, kV3ThinkingBudget);
  sonnet_log()->info(
      "LLM meeting notes: backend=sonnet-v3-thinking, latency={}ms, in_tokens={}, output_tokens={} (thinking=~{}, "
      "completion=~{}), cost_usd={}",
      wire::elapsed_ms(start), in, out, think, out - think, format_cost(cost_usd(in, out)));
  return notes;
}

std::expected<meetings::MeetingNotes, CommandError> SonnetClient::notes_bedrock(std::string_view system_prompt,
                                                                     std::string_view user_message,
                                                                     uint32_t max_tokens, bool log_usage) const {
  const auto& bedrock = std::get<Bedrock>(backend_);
  BedrockRuntime runtime(bedrock.region, base_url_, log_usage ? long_http_ : http_);
  auto start = std::chrono::steady_clock::now();
  auto text = runtime.converse({model_, system_prompt, user_message, max_tokens});
  if (!text) {
    const ConverseError& failure = text.error();
    if (failure.kind == ConverseError::Kind::NoText) return std::unexpected(CommandError{ErrorKind::ServiceFailed, failure.text});
    ErrorKind kind = ErrorKind::ServiceFailed;
    if (failure.kind == ConverseError::Kind::Credentials) kind = ErrorKind::NotConfigured;
    if (failure.kind == ConverseError::Kind::Transport) kind = http::error_kind(failure.http_error);
    if (failure.kind == ConverseError::Kind::Status) kind = notes_status_kind(failure.status);
    return std::unexpected(CommandError{kind, "Bedrock converse error: " + failure.text});
  }
  std::string_view cut = extract_json(*text);
  auto notes = read_notes_reply(cut);
  if (!notes) return std::unexpected(CommandError{ErrorKind::ServiceFailed, std::move(notes.error())});
  if (!log_usage) return std::move(*notes);
  uint64_t in = user_message.size() / 4;
  uint64_t out = cut.size() / 4;
  sonnet_log()->info("LLM meeting notes: backend=sonnet-v3, latency={}ms, in_tokens={}, out_tokens={}, cost_usd={}",
              wire::elapsed_ms(start), in, out, format_cost(cost_usd(in, out)));
  return notes;
}

}  // namespace quil::llm
