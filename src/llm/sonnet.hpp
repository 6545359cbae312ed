// The client for Anthropic's Claude models, directly over the Messages API
// with an API key, or through the AWS Bedrock runtime's Converse operation.
// The back end is chosen once, when the client is built.
//
// Settings from the environment:
//   LLM_BACKEND         exactly "bedrock" selects Bedrock; anything else direct
//   ANTHROPIC_API_KEY   the direct key when the secret store has none
//   SONNET_MODEL_ID     the model ("claude-sonnet-4-6" direct,
//                       "anthropic.claude-sonnet-4-6-20250514-v1:0" Bedrock)
//   AWS_REGION          Bedrock's region, "ap-northeast-1" by default
//   QUIL_ANTHROPIC_BASE_URL, QUIL_BEDROCK_BASE_URL  service addresses
//
// The key travels only in the "x-api-key" header. A client is immutable and
// may be used from any number of threads at once; every call is one
// attempt, bounded by its HTTP client's time-out, and blocks its thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "llm/provider.hpp"

namespace quil::security {
class KeyManager;
}

namespace quil::llm {

struct AnthropicDirect {
  std::string api_key;
};
struct Bedrock {
  std::string region;
};
using SonnetBackend = std::variant<AnthropicDirect, Bedrock>;

inline constexpr std::string_view kAnthropicDefaultBaseUrl = "https://api.anthropic.com";

// A Messages API request as a feature shapes it: one user message whose
// text follows an image block when image_media_type is set (image_data is
// its Base64); without an image the content is the text alone.
struct MessagesRequest {
  uint32_t max_tokens = 4096;
  std::string system;
  std::string text;
  std::string image_media_type;
  std::string image_data;
};

class SonnetClient final : public LlmProvider {
 public:
  // base_url: the Messages API's address (direct) or the Bedrock runtime's
  // (Bedrock). http serves every request but the version-3 notes request,
  // which uses long_http.
  SonnetClient(SonnetBackend backend, std::string model, std::string base_url, http::Client http,
               http::Client long_http);

  // LLM_BACKEND=bedrock: from_env. Otherwise the secret store's
  // "anthropic_api_key" when it holds one, else from_env.
  static std::optional<SonnetClient> from_keychain_or_env(const security::KeyManager& keychain);
  // Environment only. Bedrock always yields a client; direct needs
  // ANTHROPIC_API_KEY set (an empty value is taken as it is). No client when
  // the base-address override is unusable.
  static std::optional<SonnetClient> from_env();

  // A system prompt and one user message whose reply must hold a JSON value
  // (4096 tokens at most). Error texts: "HTTP request failed: ...",
  // "Anthropic API error <status>: <message>", "Failed to parse API
  // response: ...", "No text content in API response", "LLM output is not
  // valid JSON: <error>; raw: <text>". Direct back end only. The error's
  // kind says what failed: no answer Network, a failure status by its
  // status (error_kind_of_status), an unusable reply ServiceFailed.
  std::expected<nlohmann::json, CommandError> complete_json(std::string_view system_prompt,
                                                           std::string_view user_message) const;

  // LlmProvider. generate_text defaults to 4096 tokens; on Bedrock it goes
  // through Converse.
  LlmResult<meetings::MeetingNotes> generate_notes(const NotesPromptInput& input) const override;
  LlmResult<std::string> generate_text(std::string_view system_prompt, std::string_view user_message,
                                       std::optional<uint32_t> max_tokens) const override;
  const std::string& model_id() const override { return model_; }
  std::string_view provider_name() const override { return "anthropic"; }
  QualityTier quality_tier() const override { return QualityTier::Best; }

  // The notes request of the notes engine: every prompt input, the engine's
  // own system prompt; extended thinking (16000 of 24000 tokens) on the
  // direct back end, 16384 tokens on Bedrock. Logs one usage line on
  // success ("LLM meeting notes: backend=sonnet-v3-thinking, ..." or
  // "backend=sonnet-v3, ..."). Errors are texts.
  std::expected<meetings::MeetingNotes, CommandError> generate_notes_v3(const NotesPromptInput& input,
                                                             std::string_view system_prompt) const;

  // The request to the client's model with the client's HTTP client, one
  // attempt: the service's answer as it came (any status), or the
  // transport's failure. Direct back end only (a logic error otherwise).
  std::expected<http::Response, http::Error> send_message(const MessagesRequest& request) const;

  // A request that needs the key and changes nothing (GET /v1/models), for the
  // key check of the settings: the service's answer as it came (any
  // status), or the transport's failure. Direct back end
  // only (a logic error otherwise).
  std::expected<http::Response, http::Error> check_key() const;

  const SonnetBackend& backend() const { return backend_; }
  const std::string& base_url() const { return base_url_; }

 private:
  // body: a whole Messages API body (notes_messages_body).
  std::expected<meetings::MeetingNotes, std::string> notes_direct(std::string body) const;
  std::expected<meetings::MeetingNotes, CommandError> notes_bedrock(std::string_view system_prompt, std::string_view user_message,
                                                         uint32_t max_tokens, bool log_usage) const;
  std::expected<meetings::MeetingNotes, CommandError> notes_direct_v3(std::string_view system_prompt,
                                                           std::string_view user_message) const;
  http::Request messages_request(std::string body) const;

  SonnetBackend backend_;
  std::string model_;
  std::string base_url_;
  http::Client http_;
  http::Client long_http_;
};

// The notes system prompt of generate_notes.
extern const std::string_view kSonnetNotesSystemPrompt;

// The Messages API body, keys in this order: model, max_tokens, thinking
// (when budget_tokens is given: {"type":"enabled","budget_tokens":n}),
// system, messages (one user message; its content is the text alone, or an
// image block of image_media_type and Base64 image_data, then the text).
std::string messages_body(std::string_view model, uint32_t max_tokens, std::optional<uint32_t> thinking_budget,
                          std::string_view system_prompt, std::string_view user_message,
                          std::string_view image_media_type = {}, std::string_view image_data = {});

// The same body for a notes request, its one user message written straight
// from the notes inputs (append_notes_prompt_json): byte for byte
// messages_body(model, max_tokens, thinking_budget, system_prompt, the
// message with that nonce).
std::string notes_messages_body(std::string_view model, uint32_t max_tokens, std::optional<uint32_t> thinking_budget,
                                std::string_view system_prompt, const NotesPromptInput& input,
                                std::string_view nonce, bool provider_only);

// Reads a success reply of the Messages API into notes: the text of the first
// block of type "text" (first_text_type) or of the first block that has a
// text at all, cut with extract_json and read as MeetingNotes. Usage counts
// (0 when absent) are stored through the optional pointers.
std::expected<meetings::MeetingNotes, std::string> notes_from_messages_reply(std::string_view body, bool first_text_type,
                                                                   uint64_t* input_tokens = nullptr,
                                                                   uint64_t* output_tokens = nullptr);

}  // namespace quil::llm
