#include "llm/gemini.hpp"

#include <chrono>

#include <fmt/format.h>

#include "http/shared_clients.hpp"
#include "http/sse.hpp"
#include "llm/notes_system_prompt.hpp"
#include "llm/wire.hpp"
#include "security/key_manager.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "util/json_writer.hpp"

namespace quil::llm {

namespace {

constexpr std::string_view kGeminiNotesPromptHead = R"P(あなたはプロフェッショナルなAI議事録アシスタントです。
以下の手順で、会議の種類に最適化された議事録をJSON形式で生成してください。

## Step 1: 会議タイプの判定

文字起こしを読み、以下の4つのうち最も適切なタイプを判定してください:
- business（定例・戦略・進捗報告）
- interview（採用面接・評価・1on1）
- negotiation（営業・パートナー交渉・商談）
- hearing（要件定義・課題ヒアリング）

## Step 2: 共通フィールド（全タイプ必須）

- summary: 会議タイプを最初に明記した上で、会議全体の要約（3-5文）
- entities: 参加者・企業・プロジェクト名（ニックネーム/略称/役職を含む）
- action_items: 担当者・期限・ステータス付きのアクション

## Step 3: タイプ別のフィールド活用指針

**business（ビジネス会議）:**
- decisions: 明示的に合意された決定事項。「〜しない」ネガティブ決定も含む
- key_numbers: 議論中に言及された数値・金額・割合をすべて記録
- suggestions: 議論の重要論点（3-5個。方針転換の背景・暗黙の戦略的含意も推察して記載）
- open_questions: 未解決の議題・次回持ち越し事項

**interview（採用面接・評価）:**
- decisions: 選考結果・次のステップ
- suggestions: 候補者/対象者の強み・評価ポイント（具体的な発言を根拠として引用）
- risks: 懸念点・確認が必要な事項
- key_numbers: 条件面（報酬・勤務形態・稼働率等）

**negotiation（商談・外部交渉）:**
- decisions: 合意事項（条件・価格・スケジュール）。ネガティブ決定も含む
- open_questions: 相手方の要望・懸念を正確に記録
- risks: 競合状況・未合意事項・交渉上のリスク
- key_numbers: 金額・数量・スケジュールの具体値

**hearing（ヒアリング）:**
- decisions: 確認済みの要件・優先度合意
- open_questions: 主要な要件・課題（顧客の言葉を活かして記録）＋未確認事項
- suggestions: 優先度の整理・推奨アクション
- risks: 追加ヒアリングが必要な未確定事項

)P";

constexpr std::string_view kGeminiNotesPromptRules = R"P(## ルール
1. decisionsには「〜しないことを決めた」ネガティブ決定も含めること
2. 会議中に完了済みと報告されたタスクはstatusを「完了」と明記
3. 具体的な数値・金額・割合は必ずkey_numbersまたは該当フィールドに記録
4. 明示されていない戦略的含意（方針転換の背景、暗黙の合意、過去の失敗からの学び等）も推察して記載
5. 冒頭の挨拶・雑談・「テスト」「録音開始」などのセットアップ発話は無視すること。会議の本題は最初の1〜2分を除いた内容を重視すること

## 出力形式（厳守）
応答はJSONオブジェクトのみ出力してください。説明文・前置き・コードブロック（```）を一切含めないでください。必ず { から始めて } で終わること。)P";

const std::string& gemini_notes_prompt_text() {
  static const std::string text =
      std::string(kGeminiNotesPromptHead) +
      compact_notes_schema({.meeting_type = "business/interview/negotiation/hearing",
                            .summary = "会議タイプを明記した要約（3-5文）",
                            .suggestions = "重要論点・評価ポイント・推奨アクション",
                            .open_questions = "未解決の質問・相手方の要望・未確認事項",
                            .risks = "リスク・懸念点・追加確認が必要な事項"}) +
      std::string(kGeminiNotesPromptRules);
  return text;
}

}  // namespace

const std::string_view kGeminiNotesSystemPrompt = gemini_notes_prompt_text();

namespace {

constexpr uint32_t kTextMaxTokens = 8192;
constexpr uint32_t kNotesMaxTokens = 4096;
constexpr uint32_t kV3MaxTokens = 16384;
constexpr uint64_t kGeminiTimeoutSecs = 300;
constexpr double kGeminiInputUsdPerMillion = 0.3;
constexpr double kGeminiOutputUsdPerMillion = 2.5;

std::shared_ptr<spdlog::logger> gemini_log() { return util::logger("quil::llm::gemini"); }

OrderedJson text_parts(std::string_view text) { return {{"parts", OrderedJson::array({{{"text", text}}})}}; }

OrderedJson user_turn(std::string_view text) {
  OrderedJson turn = {{"role", "user"}};
  turn["parts"] = OrderedJson::array({{{"text", text}}});
  return OrderedJson::array({turn});
}

bool is_thought(const nlohmann::json& part) {
  if (!part.is_object()) return false;
  auto thought = part.find("thought");
  return thought != part.end() && thought->is_boolean() && thought->get<bool>();
}

uint64_t count(const nlohmann::json& usage, const char* key) {
  auto it = usage.find(key);
  return it != usage.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

}  // namespace

GeminiClient::GeminiClient(std::string api_key, std::string model, std::string base_url, http::Client http)
    : api_key_(std::move(api_key)), model_(std::move(model)), base_url_(std::move(base_url)), http_(std::move(http)) {}

std::optional<GeminiClient> GeminiClient::create(std::string api_key, std::optional<std::string> model) {
  auto base = wire::service_base_url("QUIL_GEMINI_BASE_URL", kGeminiDefaultBaseUrl);
  if (!base) return std::nullopt;
  return GeminiClient(std::move(api_key), model.value_or(std::string(kGeminiDefaultModel)), std::move(*base),
                      http::client(kGeminiTimeoutSecs));
}

namespace {

// FALLBACK_LLM_PROVIDER="google/<model>" names the model.
std::optional<std::string> gemini_model_from_env() {
  auto fallback = wire::env_text("FALLBACK_LLM_PROVIDER");
  if (fallback && fallback->starts_with("google/")) return fallback->substr(7);
  return std::nullopt;
}

}  // namespace

std::optional<GeminiClient> GeminiClient::from_env() {
  auto key = wire::env_text("GEMINI_API_KEY");
  if (!key) return std::nullopt;
  return create(std::move(*key), gemini_model_from_env());
}

std::optional<GeminiClient> GeminiClient::from_keychain_or_env(const security::KeyManager& keychain) {
  auto key = security::service_key(&keychain, "gemini_api_key");
  if (!key) return std::nullopt;
  return create(std::move(*key), gemini_model_from_env());
}

std::expected<http::Response, http::Error> GeminiClient::check_key() const {
  http::Request request = http::Request::get(base_url_ + "/v1beta/models");
  request.header("x-goog-api-key", api_key_);
  return http_.send(request);
}

http::Request GeminiClient::post(std::string_view path, std::string body) const {
  http::Request request = http::Request::post(base_url_ + std::string(path));
  request.header("x-goog-api-key", api_key_);
  request.bytes(std::move(body), "application/json");
  return request;
}

std::string gemini_request_body(const GeminiRequest& request) {
  nlohmann::json parts = nlohmann::json::array();
  for (const GeminiPart& part : request.parts) {
    if (part.mime_type.empty()) {
      parts.push_back({{"text", part.text}});
    } else {
      parts.push_back({{"inline_data", {{"mime_type", part.mime_type}, {"data", part.data}}}});
    }
  }
  nlohmann::json config = {{"maxOutputTokens", request.max_output_tokens}};
  if (request.thinking_budget) config["thinkingConfig"] = {{"thinkingBudget", *request.thinking_budget}};
  nlohmann::json body = {{"contents", nlohmann::json::array({{{"parts", std::move(parts)}}})},
                         {"systemInstruction", {{"parts", nlohmann::json::array({{{"text", request.system}}})}}},
                         {"generationConfig", std::move(config)}};
  return util::json_text(body);
}

std::expected<http::Response, http::Error> GeminiClient::generate_content(const GeminiRequest& request) const {
  return http_.send(post(fmt::format("/v1beta/models/{}:generateContent", model_), gemini_request_body(request)));
}

LlmResult<std::string> GeminiClient::generate_text(std::string_view system_prompt, std::string_view user_message,
                                                   std::optional<uint32_t> max_tokens) const {
  OrderedJson body = {{"system_instruction", text_parts(system_prompt)},
                      {"contents", user_turn(user_message)},
                      {"generation_config",
                       {{"max_output_tokens", max_tokens.value_or(kTextMaxTokens)}, {"temperature", 0}}}};
  auto reply = wire::json_reply(http_.send(post(fmt::format("/v1beta/models/{}:generateContent", model_), util::json_text(body))),
                                LlmError::Kind::Other);
  if (!reply) return std::unexpected(std::move(reply.error()));
  const nlohmann::json* candidates = wire::member(&*reply, "candidates");
  const nlohmann::json* parts = nullptr;
  if (candidates != nullptr && candidates->is_array() && !candidates->empty()) {
    parts = wire::member(wire::member(&candidates->front(), "content"), "parts");
  }
  if (parts == nullptr || !parts->is_array()) {
    return std::unexpected(LlmError::parse("missing candidates[0].content.parts: " + wire::compact_head(*reply)));
  }
  const nlohmann::json* chosen = nullptr;
  for (auto it = parts->rbegin(); it != parts->rend(); ++it) {
    if (!is_thought(*it)) {
      chosen = &*it;
      break;
    }
  }
  if (chosen == nullptr && !parts->empty()) chosen = &parts->back();
  if (const nlohmann::json* text = wire::member(chosen, "text"); text != nullptr && text->is_string()) {
    return text->get<std::string>();
  }
  return std::unexpected(LlmError::parse("no text part in response"));
}

LlmResult<std::string> GeminiClient::stream_text(std::string_view system_prompt, std::string_view user_message,
                                                 std::optional<uint32_t> max_tokens,
                                                 const std::function<void(std::string_view)>& on_piece) const {
  OrderedJson body = {{"system_instruction", text_parts(system_prompt)},
                      {"contents", user_turn(user_message)},
                      {"generation_config",
                       {{"max_output_tokens", max_tokens.value_or(kTextMaxTokens)}, {"temperature", 0}}}};
  std::string answer;
  std::optional<LlmError> unreadable;
  auto take_line = [&](std::string_view line) {
    if (!line.starts_with("data:")) return;  // comments, event names, blank separators
    auto event = util::parse_json(util::trim_ascii(line.substr(5)));
    if (!event) {
      unreadable = LlmError::parse("unreadable stream event: " + event.error());
      return;
    }
    const nlohmann::json* candidates = wire::member(&*event, "candidates");
    if (candidates == nullptr || !candidates->is_array() || candidates->empty()) return;
    const nlohmann::json* parts = wire::member(wire::member(&candidates->front(), "content"), "parts");
    if (parts == nullptr || !parts->is_array()) return;
    for (const nlohmann::json& part : *parts) {
      const nlohmann::json* text = wire::member(&part, "text");
      if (is_thought(part) || text == nullptr || !text->is_string()) continue;
      const std::string& piece = text->get_ref<const std::string&>();
      if (piece.empty()) continue;
      answer += piece;
      if (on_piece) on_piece(piece);
    }
  };
  http::SseLineSplitter lines;
  auto response = http_.stream(
      post(fmt::format("/v1beta/models/{}:streamGenerateContent?alt=sse", model_), util::json_text(body)),
      [&](std::string_view chunk) {
        for (const std::string& line : lines.feed(chunk)) {
          take_line(line);
          if (unreadable) return false;
        }
        return true;
      });
  if (unreadable) return std::unexpected(std::move(*unreadable));
  if (!response || response->status < 200 || response->status > 299) {
    auto failed = wire::json_reply(std::move(response), LlmError::Kind::Other);
    return std::unexpected(failed ? LlmError::other("unexpected answer") : std::move(failed.error()));
  }
  if (auto last = lines.finish()) take_line(*last);
  if (unreadable) return std::unexpected(std::move(*unreadable));
  if (answer.empty()) return std::unexpected(LlmError::parse("no text part in response"));
  return answer;
}

LlmResult<std::vector<float>> GeminiClient::embed_text(std::string_view text) const {
  OrderedJson body = {{"model", "models/gemini-embedding-001"},
                      {"content", text_parts(text)},
                      {"outputDimensionality", kEmbeddingDimensions}};
  auto response = http_.send(post("/v1beta/models/gemini-embedding-001:embedContent", util::json_text(body)));
  std::string head = response ? util::utf8_truncate(response->body, 300) : std::string();
  auto reply = wire::json_reply(std::move(response), LlmError::Kind::ParseError);
  if (!reply) return std::unexpected(std::move(reply.error()));
  const nlohmann::json* values = wire::member(wire::member(&*reply, "embedding"), "values");
  if (values == nullptr || !values->is_array()) {
    return std::unexpected(LlmError::parse("embedding.values missing in response: " + head));
  }
  std::vector<float> out;
  out.reserve(values->size());
  for (const nlohmann::json& v : *values) {
    if (!v.is_number()) return std::unexpected(LlmError::parse("non-numeric value in embedding"));
    out.push_back(static_cast<float>(v.get<double>()));
  }
  if (out.size() != kEmbeddingDimensions) {
    return std::unexpected(LlmError::parse(fmt::format("Expected 768-dim embedding, got {} dims", out.size())));
  }
  return out;
}

std::expected<meetings::MeetingNotes, std::string> notes_from_gemini_reply(std::string_view body, uint64_t* usage) {
  auto parsed = util::parse_json(body);
  if (!parsed) return std::unexpected("Failed to parse Gemini response: " + parsed.error());
  auto candidates = wire::required_array(*parsed, "candidates");
  if (!candidates) return std::unexpected("Failed to parse Gemini response: " + candidates.error());
  for (const nlohmann::json& candidate : **candidates) {
    auto content = wire::required_object(candidate, "content");
    if (!content) return std::unexpected("Failed to parse Gemini response: " + content.error());
    auto parts = wire::required_array(**content, "parts");
    if (!parts) return std::unexpected("Failed to parse Gemini response: " + parts.error());
  }
  if (usage != nullptr) {
    usage[0] = usage[1] = usage[2] = 0;
    auto meta = parsed->find("usageMetadata");
    if (meta != parsed->end() && meta->is_object()) {
      usage[0] = count(*meta, "promptTokenCount");
      usage[1] = count(*meta, "candidatesTokenCount");
      usage[2] = count(*meta, "thoughtsTokenCount");
    }
  }
  if (!(*candidates)->empty()) {
    for (const nlohmann::json& part : (*candidates)->front()["content"]["parts"]) {
      if (!part.is_object()) continue;
      auto text = part.find("text");
      if (text != part.end() && text->is_string()) return read_notes_reply(extract_json(text->get_ref<const std::string&>()));
    }
  }
  return std::unexpected(std::string("No text content in Gemini response"));
}

std::expected<meetings::MeetingNotes, CommandError> GeminiClient::typed_notes(std::string body, uint64_t usage[3]) const {
  auto response = http_.send(post(fmt::format("/v1beta/models/{}:generateContent", model_), std::move(body)));
  if (!response) {
    return std::unexpected(CommandError{http::error_kind(response.error()), "HTTP request failed: " + response.error().detail});
  }
  if (!response->success()) {
    return std::unexpected(CommandError{http::status_kind(response->status),
                                        "Gemini API error: " + wire::error_message(response->body, response->status)});
  }
  auto notes = notes_from_gemini_reply(response->body, usage);
  if (!notes) return std::unexpected(CommandError{ErrorKind::ServiceFailed, std::move(notes.error())});
  return std::move(*notes);
}

LlmResult<meetings::MeetingNotes> GeminiClient::generate_notes(const NotesPromptInput& input) const {
  OrderedJson body = {{"system_instruction", text_parts(kGeminiNotesSystemPrompt)},
                      {"contents", user_turn(build_provider_notes_prompt(input))},
                      {"generation_config", {{"maxOutputTokens", kNotesMaxTokens}, {"responseMimeType", "application/json"}}}};
  uint64_t usage[3];
  auto notes = typed_notes(util::json_text(body), usage);
  if (!notes) return std::unexpected(LlmError::other(notes.error().text()));
  return std::move(*notes);
}

std::expected<meetings::MeetingNotes, CommandError> GeminiClient::generate_notes_v3(const NotesPromptInput& input,
                                                                         std::string_view system_prompt) const {
  OrderedJson body = {{"contents", user_turn(build_notes_prompt_inner(input))},
                      {"systemInstruction", text_parts(system_prompt)},
                      {"generationConfig", {{"maxOutputTokens", kV3MaxTokens}, {"responseMimeType", "application/json"}}}};
  auto start = std::chrono::steady_clock::now();
  uint64_t usage[3];
  auto notes = typed_notes(util::json_text(body), usage);
  if (!notes) return notes;
  uint64_t output = usage[1] + usage[2];
  double cost = static_cast<double>(usage[0]) / 1e6 * kGeminiInputUsdPerMillion +
                static_cast<double>(output) / 1e6 * kGeminiOutputUsdPerMillion;
  gemini_log()->info(
      "LLM meeting notes: backend=gemini-v3, latency={}ms, prompt_tokens={}, candidates_tokens={}, thoughts_tokens={}, "
      "total_output={}, cost_usd={}",
      wire::elapsed_ms(start), usage[0], usage[1], usage[2], output, format_cost(cost));
  return notes;
}

}  // namespace quil::llm
