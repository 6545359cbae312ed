// Voice-ask's language-model step: the text selected in the application in
// front (if any) and the spoken instruction go to Gemini 2.5 Flash, whose
// answer replaces the selection (or, without one, answers the question).
//
// The key is "gemini_api_key", looked up at each call in the secret store,
// then GEMINI_API_KEY (security::service_key), and sent in the
// x-goog-api-key header; the address is QUIL_GEMINI_BASE_URL or Google's.
// One request, no retry; blocks its caller. Thread-safe.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quil::security {
class KeyManager;
}

namespace quil::type_mode {

// The user text of the request: "選択されたテキスト:\n<selection>\n\n音声指示:\n
// <instruction>" for a selection that is not blank, else
// "音声での質問/指示:\n<instruction>".
std::string voice_ask_user_text(const std::optional<std::string>& selection, std::string_view instruction);

// The answer, trimmed and never empty. Errors: "GEMINI_API_KEY not set",
// "GEMINI_API_KEY is empty", "Gemini request failed: {}", "Gemini API error
// {status}: {body}", "Failed to parse Gemini response: {}", "empty response
// from Gemini".
// keys: where the key is looked up; none: the environment alone.
std::expected<std::string, std::string> llm_ask_transform(const std::optional<std::string>& selection,
                                                          std::string_view instruction,
                                                          const security::KeyManager* keys = nullptr);

}  // namespace quil::type_mode
