#include "type_mode/voice_ask.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "http/base_url.hpp"
#include "http/shared_clients.hpp"
#include "http/status.hpp"
#include "llm/gemini.hpp"
#include "security/key_manager.hpp"
#include "type_mode/polish_prompts.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::type_mode {

std::string voice_ask_user_text(const std::optional<std::string>& selection, std::string_view instruction) {
  if (selection && !util::trim_white_space(*selection).empty()) {
    return "選択されたテキスト:\n" + *selection + "\n\n音声指示:\n" + std::string(instruction);
  }
  return "音声での質問/指示:\n" + std::string(instruction);
}

std::expected<std::string, std::string> llm_ask_transform(const std::optional<std::string>& selection,
                                                          std::string_view instruction, const security::KeyManager* keys) {
  auto key = security::service_key(keys, "gemini_api_key");
  if (!key) return std::unexpected(security::missing_service_key_error("gemini_api_key"));
  auto base = http::base_url("QUIL_GEMINI_BASE_URL", llm::kGeminiDefaultBaseUrl);
  if (!base) return std::unexpected("Gemini request failed: " + base.error());
  const llm::GeminiRequest request{.system = std::string(kVoiceAskSystemPrompt),
                                   .parts = {{.text = voice_ask_user_text(selection, instruction)}},
                                   .max_output_tokens = 2048,
                                   .thinking_budget = 0};
  const llm::GeminiClient client(std::move(*key), "gemini-2.5-flash", std::move(*base), http::client(8));
  auto response = client.generate_content(request);
  if (!response) return std::unexpected("Gemini request failed: " + response.error().message());
  if (!response->success()) {
    return std::unexpected(fmt::format("Gemini API error {}: {}", http::status_text(response->status), response->body));
  }
  auto parsed = util::parse_json(response->body);
  if (!parsed) return std::unexpected("Failed to parse Gemini response: " + parsed.error());
  std::string text;
  const nlohmann::json& reply = *parsed;
  if (reply.is_object() && reply.contains("candidates") && reply["candidates"].is_array() &&
      !reply["candidates"].empty()) {
    const auto& cand = reply["candidates"][0];
    if (cand.is_object() && cand.contains("content") && cand["content"].is_object() &&
        cand["content"].contains("parts") && cand["content"]["parts"].is_array() && !cand["content"]["parts"].empty()) {
      const auto& part = cand["content"]["parts"][0];
      if (part.is_object() && part.contains("text") && part["text"].is_string()) text = part["text"].get<std::string>();
    }
  }
  std::string answer(util::trim_white_space(text));
  if (answer.empty()) return std::unexpected(std::string("empty response from Gemini"));
  return answer;
}

}  // namespace quil::type_mode
