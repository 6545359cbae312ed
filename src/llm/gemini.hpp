// The client for Google Gemini models over the Gemini API: text
// generation, meeting notes and text embeddings.
//
// Settings (from_keychain_or_env; from_env reads the environment alone):
//   the key                "gemini_api_key" of the secret store (saved in
//                          設定 > API キー), else GEMINI_API_KEY; neither: no
//                          client (from_env takes an empty value)
//   FALLBACK_LLM_PROVIDER  "google/<model>" names the model; otherwise
//                          "gemini-2.5-flash"
//   QUIL_GEMINI_BASE_URL   the service address
//
// The key travels only in the "x-goog-api-key" header, never in an address,
// so no error text or log line can carry it. A client is immutable and may
// be used from any number of threads at once; every call is one attempt,
// bounded by its HTTP client's time-out (300 s by default), and blocks its
// thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"
#include "llm/provider.hpp"

namespace quil::security {
class KeyManager;
}

namespace quil::llm {

inline constexpr std::string_view kGeminiDefaultBaseUrl = "https://generativelanguage.googleapis.com";
inline constexpr std::string_view kGeminiDefaultModel = "gemini-2.5-flash";
inline constexpr size_t kEmbeddingDimensions = 768;

// One part of a request's user turn: a text, or inline data (Base64) of a
// MIME type when mime_type is set.
struct GeminiPart {
  std::string text;
  std::string mime_type;
  std::string data;
};

// A generateContent request as a feature shapes it. The body holds
// "contents" (one turn of these parts, in order), "systemInstruction" and
// "generationConfig" {"maxOutputTokens", "thinkingConfig": {"thinkingBudget"}
// when a budget is set}.
struct GeminiRequest {
  std::string system;
  std::vector<GeminiPart> parts;
  uint32_t max_output_tokens = 8192;
  std::optional<uint32_t> thinking_budget;
};

// The JSON body of that request.
std::string gemini_request_body(const GeminiRequest& request);

class GeminiClient final : public LlmProvider {
 public:
  // model absent: "gemini-2.5-flash"; the shared 300-second HTTP client and
  // the address from QUIL_GEMINI_BASE_URL (nullopt when that is unusable).
  static std::optional<GeminiClient> create(std::string api_key, std::optional<std::string> model = std::nullopt);
  GeminiClient(std::string api_key, std::string model, std::string base_url, http::Client http);

  static std::optional<GeminiClient> from_env();
  // The key as every feature looks it up (security::service_key), the model
  // and address as from_env.
  static std::optional<GeminiClient> from_keychain_or_env(const security::KeyManager& keychain);

  // LlmProvider. generate_text defaults to 8192 tokens at temperature 0 and
  // answers the last part that is not a thought.
  LlmResult<meetings::MeetingNotes> generate_notes(const NotesPromptInput& input) const override;
  LlmResult<std::string> generate_text(std::string_view system_prompt, std::string_view user_message,
                                       std::optional<uint32_t> max_tokens) const override;
  // The same answer streamed (streamGenerateContent as server-sent
  // events): each text piece that is not a thought goes to on_piece as it
  // arrives, and the answer is all of them joined. Errors as generate_text's;
  // an event that is not JSON is a ParseError, and nothing after it is read.
  LlmResult<std::string> stream_text(std::string_view system_prompt, std::string_view user_message,
                                     std::optional<uint32_t> max_tokens,
                                     const std::function<void(std::string_view)>& on_piece) const;
  const std::string& model_id() const override { return model_; }
  std::string_view provider_name() const override { return "gemini"; }
  QualityTier quality_tier() const override { return QualityTier::Fast; }

  // The notes request of the notes engine: every prompt input, the engine's
  // own system prompt, 16384 tokens as JSON. Logs one usage line on success
  // ("LLM meeting notes: backend=gemini-v3, ..."). Errors are texts:
  // "HTTP request failed: ...", "Gemini API error: <message>", "Failed to
  // parse Gemini response: ...", "No text content in Gemini response",
  // "Failed to parse meeting notes JSON: ...".
  std::expected<meetings::MeetingNotes, CommandError> generate_notes_v3(const NotesPromptInput& input,
                                                             std::string_view system_prompt) const;

  // The text's embedding with "gemini-embedding-001": exactly 768 numbers,
  // whatever the client's model. Any other length is refused.
  LlmResult<std::vector<float>> embed_text(std::string_view text) const;

  // The request to the client's model, one attempt; the service's answer
  // as it came (any status), or the transport's failure. Callers read it as
  // their feature needs.
  std::expected<http::Response, http::Error> generate_content(const GeminiRequest& request) const;

  // A request that needs the key and changes nothing (GET /v1beta/models), for the
  // key check of the settings: the service's answer as it came (any
  // status), or the transport's failure.
  std::expected<http::Response, http::Error> check_key() const;

  const std::string& base_url() const { return base_url_; }

 private:
  http::Request post(std::string_view path, std::string body) const;
  std::expected<meetings::MeetingNotes, CommandError> typed_notes(std::string body, uint64_t usage[3]) const;

  std::string api_key_;
  std::string model_;
  std::string base_url_;
  http::Client http_;
};

// The compact notes system prompt of generate_notes.
extern const std::string_view kGeminiNotesSystemPrompt;

// Reads a success reply of generateContent into notes: the first
// candidate's first part with a text, cut and read as MeetingNotes. usage,
// when given, receives promptTokenCount, candidatesTokenCount and
// thoughtsTokenCount (0 when absent).
std::expected<meetings::MeetingNotes, std::string> notes_from_gemini_reply(std::string_view body, uint64_t* usage = nullptr);

}  // namespace quil::llm
