#include "type_mode/polish.hpp"

#include <chrono>
#include <cstdlib>
#include <optional>

#include <nlohmann/json.hpp>

#include "asr/groq.hpp"
#include "command/events.hpp"
#include "http/base_url.hpp"
#include "http/shared_clients.hpp"
#include "http/status.hpp"
#include "llm/gemini.hpp"
#include "llm/sonnet.hpp"
#include "security/key_manager.hpp"
#include "type_mode/correction_learning.hpp"
#include "type_mode/polish_prompts.hpp"
#include "type_mode/transcript.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"
#include "voice_dictionary/dictionary_entries.hpp"

namespace quil::type_mode {
namespace {

auto polish_log() { return util::logger("quil::type_mode"); }

constexpr uint64_t kPolishTimeoutSecs = 8;
constexpr std::string_view kGeminiBaseUrlVariable = "QUIL_GEMINI_BASE_URL";
constexpr std::string_view kPolishGeminiModel = "gemini-2.5-flash";
constexpr std::string_view kAnthropicBaseUrlVariable = "QUIL_ANTHROPIC_BASE_URL";
constexpr std::string_view kPolishAnthropicModel = "claude-haiku-4-5-20251001";

constexpr std::string_view kScreenNote =
    "画面のスクリーンショットが添付されている場合、画面に表示されている内容をコンテキストとして活用し、固有名詞・専門用語・数字の精度を上げる。";

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !util::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string style_line(std::string_view style) {
  if (style == "keigo") return "- です・ます調の丁寧語に変換する（ビジネスメール向け）";
  if (style == "formal_keigo") return "- 謙譲語・尊敬語を使った正式な敬語に変換する（社外文書向け）";
  return "- フォーマルにしすぎない（話者の文体を保つ）";
}

std::string trimmed(std::string_view s) { return std::string(util::trim_white_space(s)); }

// candidates[0].content.parts[0].text, or "" when any step is missing.
std::string gemini_text(const nlohmann::json& body) {
  const auto* c = body.is_object() && body.contains("candidates") ? &body["candidates"] : nullptr;
  if (c == nullptr || !c->is_array() || c->empty()) return {};
  const auto& first = (*c)[0];
  if (!first.is_object() || !first.contains("content") || !first["content"].is_object()) return {};
  const auto& content = first["content"];
  if (!content.contains("parts") || !content["parts"].is_array() || content["parts"].empty()) return {};
  const auto& part = content["parts"][0];
  if (!part.is_object() || !part.contains("text") || !part["text"].is_string()) return {};
  return part["text"].get<std::string>();
}

}  // namespace

// ---- prompts

std::string polish_dynamic_block(const PromptChoices& choices) {
  std::string block = style_line(choices.style);
  block += '\n';
  block += choices.markdown ? "- 列挙はダッシュ（—）や番号（1. 2.）で構造化。見出しは**太字**で強調してよい"
                            : "- Markdown記法（**太字**、# 見出し等）は使わない。プレーンテキストで出力する";
  if (!choices.app.empty()) {
    std::string guidance(kAppGuidance);
    guidance.replace(guidance.find("{}"), 2, choices.app);
    block += guidance;
  }
  block += choices.language_rule;
  return block;
}

std::string polish_system_prompt(const PromptChoices& choices) {
  std::string prompt(choices.legacy ? kLegacyFormatPrompt : kFormatSystemPrompt);
  prompt += "\n\n## 出力スタイル（動的設定）\n";
  prompt += polish_dynamic_block(choices);
  if (choices.screenshot) {
    prompt += "\n\n";
    prompt += kScreenNote;
  }
  return prompt;
}

std::string groq_system_prompt(const PromptChoices& choices) {
  std::string prompt(kLlamaFormatPrompt);
  prompt += "\n\n## 動的設定\n";
  PromptChoices without_screen = choices;
  without_screen.screenshot = false;
  prompt += polish_dynamic_block(without_screen);
  return prompt;
}

std::string polish_user_message(std::string_view text, bool screenshot) {
  std::string message = screenshot ? "以下の音声認識テキストを、画面のコンテキストを参考に整形してください:\n\n"
                                   : "以下の音声認識テキストを整形してください:\n\n";
  message += text;
  return message;
}

// ---- providers

namespace {

using Reply = std::expected<std::string, std::string>;

Reply gemini_request(std::string_view text, const std::string& system_prompt, const std::optional<std::string>& image,
                     const security::KeyManager* keys) {
  auto key = security::service_key(keys, "gemini_api_key");
  if (!key) return std::unexpected(security::missing_service_key_error("gemini_api_key"));
  auto base = http::base_url(kGeminiBaseUrlVariable, llm::kGeminiDefaultBaseUrl);
  if (!base) return std::unexpected("Gemini request failed: " + base.error());
  llm::GeminiRequest request{.system = system_prompt, .max_output_tokens = 4096, .thinking_budget = 0};
  if (image) request.parts.push_back({.mime_type = "image/jpeg", .data = *image});
  request.parts.push_back({.text = polish_user_message(text, image.has_value())});
  const llm::GeminiClient client(std::move(*key), std::string(kPolishGeminiModel), std::move(*base),
                                 http::client(kPolishTimeoutSecs));
  auto response = client.generate_content(request);
  if (image) std::fill(request.parts.front().data.begin(), request.parts.front().data.end(), '\0');
  if (!response) return std::unexpected("Gemini request failed: " + response.error().message());
  if (!response->success()) {
    return std::unexpected(fmt::format("Gemini API error {}: {}", http::status_text(response->status), response->body));
  }
  auto parsed = util::parse_json(response->body);
  if (!parsed) return std::unexpected("Failed to parse Gemini response: " + parsed.error());
  return trimmed(gemini_text(*parsed));
}

Reply anthropic_request(std::string_view text, const std::string& system_prompt,
                        const std::optional<std::string>& image, const security::KeyManager* keys) {
  auto key = security::service_key(keys, "anthropic_api_key");
  if (!key) return std::unexpected(security::missing_service_key_error("anthropic_api_key"));
  auto base = http::base_url(kAnthropicBaseUrlVariable, llm::kAnthropicDefaultBaseUrl);
  if (!base) return std::unexpected("LLM request failed: " + base.error());
  llm::MessagesRequest request{.max_tokens = 1024, .system = system_prompt,
                               .text = polish_user_message(text, image.has_value())};
  if (image) {
    request.image_media_type = "image/jpeg";
    request.image_data = *image;
  }
  const llm::SonnetClient client(llm::AnthropicDirect{std::move(*key)}, std::string(kPolishAnthropicModel),
                                 std::move(*base), http::client(kPolishTimeoutSecs), http::client(kPolishTimeoutSecs));
  auto response = client.send_message(request);
  std::fill(request.image_data.begin(), request.image_data.end(), '\0');
  if (!response) return std::unexpected("LLM request failed: " + response.error().message());
  if (!response->success()) {
    return std::unexpected(fmt::format("LLM API error {}: {}", http::status_text(response->status), response->body));
  }
  auto parsed = util::parse_json(response->body);
  if (!parsed) return std::unexpected("Failed to parse LLM response: " + parsed.error());
  const nlohmann::json& reply = *parsed;
  if (!reply.is_object() || !reply.contains("content") || !reply["content"].is_array() || reply["content"].empty() ||
      !reply["content"][0].is_object() || !reply["content"][0].contains("text") ||
      !reply["content"][0]["text"].is_string()) {
    return std::unexpected(std::string("No text in LLM response"));
  }
  return trimmed(reply["content"][0]["text"].get<std::string>());
}

Reply groq_request(std::string_view text, const PromptChoices& choices, const security::KeyManager* keys) {
  auto client = asr::GroqWhisperClient::from_secret_store(keys);
  if (!client) return std::unexpected(std::string("GROQ_API_KEY not set"));
  auto reply = client->polish_with_llama_70b(groq_system_prompt(choices), text);
  if (!reply) return std::unexpected("Groq Llama polish failed: " + reply.error().message());
  return trimmed(*reply);
}

}  // namespace

std::expected<std::string, std::string> llm_format_text(std::string_view text, const PolishServices& services) {
  if (should_skip_llm(text)) {
    polish_log()->info("LLM format: skipped (input too short or noise marker)");
    return std::string();
  }
  VoiceTypingSettings& settings = services.settings ? *services.settings : voice_typing_settings();
  std::optional<std::string> image;
  if (settings.screen_context_enabled.load()) {
    auto shot = services.capture_screen ? services.capture_screen()
                                        : std::expected<std::string, std::string>(
                                              std::unexpected(std::string("screen capture is not available")));
    if (shot) {
      polish_log()->info("screen context captured ({} bytes)", shot->size());
      image = std::move(*shot);
    } else {
      polish_log()->warn("screen capture failed: {}", shot.error());
    }
  }
  const auto legacy = env_text("QUIL_TYPE_MODE_PROMPT");
  PromptChoices choices{.legacy = legacy && *legacy == "legacy",
                        .style = settings.get_output_style(),
                        .markdown = settings.markdown_enabled.load(),
                        .app = services.front ? services.front->get() : std::string(),
                        .language_rule = settings.translate_rule_fragment(),
                        .screenshot = image.has_value()};
  const std::string provider = env_text("QUIL_TYPE_MODE_LLM").value_or("");
  const char* label = provider == "haiku-4-5" ? "haiku" : provider == "groq-llama-70b" ? "groq-llama" : "gemini";
  const auto began = std::chrono::steady_clock::now();
  Reply reply = provider == "haiku-4-5"        ? anthropic_request(text, polish_system_prompt(choices), image, services.keys)
                : provider == "groq-llama-70b" ? groq_request(text, choices, services.keys)
                                               : gemini_request(text, polish_system_prompt(choices), image, services.keys);
  if (image) {
    std::fill(image->begin(), image->end(), '\0');
    image.reset();
    polish_log()->info("screen context: base64 data zeroed and dropped after LLM processing");
  }
  if (!reply) return reply;
  if (looks_like_hallucination(*reply)) {
    polish_log()->warn("LLM format [{}]: hallucination detected, falling back to raw input", label);
    return std::string(text);
  }
  polish_log()->info("LLM format [{}]: {}ms, {} → {} chars", label,
                     std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count(),
                     util::utf8_length(text), util::utf8_length(*reply));
  return reply;
}

// ---- balance refinement

void run_balance_refinement(const RefinementServices& services, const std::string& local_text) {
  if (!services.polish) return;
  auto polished = services.polish(local_text);
  if (!polished) {
    polish_log()->warn("type-mode [balance]: LLM refinement failed: {}", polished.error());
    return;
  }
  if (polished->empty()) {
    // A skipped polish (a short dictation) offers nothing to compare.
    polish_log()->info("type-mode [balance]: no LLM text, nothing to refine");
    return;
  }
  if (*polished == local_text) {
    polish_log()->info("type-mode [balance]: LLM result same as local, no update");
    return;
  }
  nlohmann::json suggestions = nlohmann::json::array();
  for (const auto& pair : voice_dictionary::extract_dictionary_suggestions(local_text, *polished)) {
    const bool learnt = services.db != nullptr && learn_correction_balance(*services.db, pair);
    if (!learnt) suggestions.push_back({pair.first, pair.second});
  }
  if (services.events != nullptr) {
    services.events->emit(
        "voice-typing://refined",
        {{"local_text", local_text}, {"llm_text", *polished}, {"suggestions", std::move(suggestions)}});
  }
  polish_log()->info("type-mode [balance]: LLM refinement differs, emitted event");
}

}  // namespace quil::type_mode
