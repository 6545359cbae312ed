// The language-model polish of a dictation: one request to Gemini 2.5
// Flash (the default), Claude Haiku 4.5 (QUIL_TYPE_MODE_LLM="haiku-4-5") or
// Llama 3.3 70B on Groq (QUIL_TYPE_MODE_LLM="groq-llama-70b"), with a
// Japanese system prompt built at each call from the base prompt
// (QUIL_TYPE_MODE_PROMPT="legacy" picks the short one), the output style,
// the Markdown switch, the application in front and the output language;
// and the balance mode's background refinement, which learns the model's
// repeated corrections and tells the pages about the difference
// ("voice-typing://refined").
//
// Keys are "gemini_api_key", "anthropic_api_key" and "groq_api_key", looked
// up at each call in the secret store, then the environment
// (security::service_key); each travels in a header (Gemini's in x-goog-api-key), never
// in an address. Service addresses: QUIL_GEMINI_BASE_URL,
// QUIL_ANTHROPIC_BASE_URL, QUIL_GROQ_BASE_URL. Nothing is kept between
// calls; calls may overlap. Each blocks its caller for the request.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "type_mode/front_app_record.hpp"
#include "type_mode/settings.hpp"

namespace quil {
class EventSink;
}

namespace quil::security {
class KeyManager;
}

namespace quil::type_mode {

// ---- prompts

// What the system prompt is made of for one call.
struct PromptChoices {
  bool legacy = false;        // LEGACY_FORMAT_PROMPT instead of the main one
  std::string style = "natural";  // "natural", "keigo", "formal_keigo"
  bool markdown = false;
  std::string app;            // the application in front; empty: no guidance
  std::string language_rule;  // translate_rule_fragment(); may be empty
  bool screenshot = false;
};

// The style line, the Markdown line, the application guidance and the
// output-language rule, joined.
std::string polish_dynamic_block(const PromptChoices& choices);
// Gemini's and Claude's system prompt: base prompt, the heading
// "## 出力スタイル（動的設定）", the dynamic block, the screen note when a
// screenshot goes along.
std::string polish_system_prompt(const PromptChoices& choices);
// Groq's: the Llama prompt, "## 動的設定", the dynamic block.
std::string groq_system_prompt(const PromptChoices& choices);
// "以下の音声認識テキストを整形してください:\n\n<text>" (the screen wording
// when a screenshot goes along).
std::string polish_user_message(std::string_view text, bool screenshot);

// ---- the polish

struct PolishServices {
  VoiceTypingSettings* settings = nullptr;  // none: the process's
  FrontAppRecord* front = nullptr;           // the application in front at the start
  // A JPEG of the screen as Base64, while the screen-context switch is on.
  // Empty: no screenshot can be taken (logged, the polish goes on).
  std::function<std::expected<std::string, std::string>()> capture_screen;
  // Where the keys are looked up; none: the environment alone.
  const security::KeyManager* keys = nullptr;
};

// The polished text, trimmed. Ok and empty: skipped (should_skip_llm) or
// the model gave no text; Ok with the input: the reply read like a refusal.
// Errors name the provider's failure: "GEMINI_API_KEY not set", "Gemini
// API error 429 Too Many Requests: <body>", "ANTHROPIC_API_KEY is empty",
// "Groq Llama polish failed: api error 429: ...", ...
std::expected<std::string, std::string> llm_format_text(std::string_view text, const PolishServices& services = {});

// ---- balance refinement

struct RefinementServices {
  std::function<std::expected<std::string, std::string>(std::string_view)> polish;
  db::DbState* db = nullptr;         // where corrections are learnt; none: nothing learnt
  EventSink* events = nullptr;
};

// Polishes the text that was pasted and, when the model's version differs,
// learns the corrections seen for the third time and emits
// "voice-typing://refined" {"local_text","llm_text","suggestions"} with
// the pairs not learnt. A failed or empty polish, or an equal one, emits
// nothing. Blocking; the stop runs it detached.
void run_balance_refinement(const RefinementServices& services, const std::string& local_text);

}  // namespace quil::type_mode
