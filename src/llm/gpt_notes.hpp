// The client for OpenAI's Chat Completions API, used by the compact notes
// engine: one system and one user message, answered with a JSON object.
//
// Settings: the secret "openai_api_key" (the store's search ends with
// OPENAI_API_KEY), QUIL_MEETING_NOTES_GPT_MODEL ("gpt-5.6-luna"),
// QUIL_MEETING_NOTES_GPT_EFFORT ("low"), QUIL_OPENAI_BASE_URL.
//
// The key travels only in the "Authorization" header. A client is
// immutable; an exchange is one attempt bounded by the HTTP client's
// time-out (180 s by default) and blocks its thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"

namespace quil::security {
class KeyManager;
}

namespace quil::llm {

inline constexpr std::string_view kOpenAiDefaultBaseUrl = "https://api.openai.com";

// What one exchange answered.
struct ChatReply {
  std::string content;  // may be empty
  // "usage" of the reply; absent when the reply carried none.
  std::optional<uint64_t> prompt_tokens;
  std::optional<uint64_t> completion_tokens;
  std::chrono::steady_clock::time_point started;  // when the request was about to go out
};

class GptNotesClient {
 public:
  GptNotesClient(std::string api_key, std::string model, std::string reasoning_effort, std::string base_url,
                 http::Client http);

  // Missing model or effort take the defaults; the shared 180-second HTTP
  // client; the address from QUIL_OPENAI_BASE_URL. Error when that address
  // is unusable ("QUIL_OPENAI_BASE_URL ...").
  static std::expected<GptNotesClient, std::string> create(std::string api_key, std::optional<std::string> model,
                                                           std::optional<std::string> effort);
  // The key from the secret store. Errors: "OpenAI API key keychain lookup
  // failed: <error>", "OpenAI API key not found (keychain/secrets/env)".
  // The missing key is NotConfigured.
  static std::expected<GptNotesClient, CommandError> from_keychain_or_env(const security::KeyManager& keychain);

  // One chat exchange asking for a JSON object (20000 completion tokens at
  // most). Errors: "HTTP request failed: ...", "OpenAI API error:
  // <message>", "Failed to parse API response: ...", "No content in API
  // response". The kind: no answer Network, a failure status by its status
  // (error_kind_of_status), an unreadable reply ServiceFailed.
  std::expected<ChatReply, CommandError> chat(std::string_view system_prompt, std::string_view user_prompt) const;

  // After the reply's content was read as notes: logs "LLM meeting notes:
  // backend=gpt-terse/<model>, latency=<ms>ms, in_tokens=<n>,
  // out_tokens=<n>, cost_usd=<d.dddddd>". A count the reply lacks (or gave
  // as 0) is estimated as the byte length of the user prompt (input) or the
  // content (output) divided by 4.
  void log_usage(const ChatReply& reply, std::string_view user_prompt) const;

  // A request that needs the key and changes nothing (GET /v1/models), for the
  // key check of the settings: the service's answer as it came (any
  // status), or the transport's failure.
  std::expected<http::Response, http::Error> check_key() const;

  const std::string& model() const { return model_; }
  const std::string& reasoning_effort() const { return reasoning_effort_; }

 private:
  std::string api_key_;
  std::string model_;
  std::string reasoning_effort_;
  std::string base_url_;
  http::Client http_;
};

}  // namespace quil::llm
