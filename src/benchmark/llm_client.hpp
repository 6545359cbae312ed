// The benchmark's own calls to the Anthropic Messages API, for the model
// labels and the recommendations: one request with one user message, the
// key from the secret store, API version "2023-06-01", the model named by
// SONNET_MODEL_ID (used as it is, also when empty; "claude-sonnet-4-6"
// when unset), the shared 180 s HTTP client and QUIL_ANTHROPIC_BASE_URL as
// the service's address. No streaming, no retry, no other provider. The
// request goes through the system's one Anthropic client (llm/sonnet).
//
// Safe from any thread; a call blocks its thread until the answer is read.
#pragma once

#include <cstdint>
#include "util/error_kind.hpp"
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quil::security {
class KeyManager;
}

namespace quil::benchmark {

// Which caller's error texts a call uses.
enum class MessageSet { Labels, Recommendations };

struct TokenUsage {
  uint32_t input_tokens = 0;
  uint32_t output_tokens = 0;
};

struct MessagesReply {
  std::string text;  // of the first content block that has one
  TokenUsage usage;  // 0 and 0 when the reply has none
};

// What the benchmark's model calls answer without a key (the commands give
// it the kind not configured).
inline constexpr std::string_view kAnthropicKeyMissing =
    "Anthropic の API キーが設定されていません。設定 > API キー で登録してください。";

// The secret store's "anthropic_api_key" (which also looks at
// ANTHROPIC_API_KEY), else that variable itself; else kAnthropicKeyMissing.
// Read at each call, so a key saved in 設定 serves at once. Never logged.
std::expected<std::string, CommandError> get_anthropic_key(const security::KeyManager& keys);

// SONNET_MODEL_ID when set (even empty), else "claude-sonnet-4-6".
std::string benchmark_model();

// Trimmed, and one opening fence ("```json" or "```") dropped together with
// every closing run of backticks at the end, then trimmed again.
std::string strip_code_fences(std::string_view text);

// One request. Errors by message set, labels / recommendations:
//   "generate_event_summaries: HTTP send failed: {e}" / "benchmark llm: HTTP send failed: {e}"
//   "generate_event_summaries: Anthropic API error: {detail}" / "benchmark llm: Anthropic API error: {detail}"
//   "generate_event_summaries: response parse failed: {e}" / "benchmark llm: response parse failed: {e}"
//   "generate_event_summaries: no text in response" / "benchmark llm: no text in API response"
// detail is the service's error message, else "HTTP <code> <reason>".
// usage_read, when given, receives the reply's usage as soon as a success
// body reads as a message, also when that message then holds no text.
std::expected<MessagesReply, CommandError> call_messages_api(const std::string& key, const std::string& model,
                                                            std::string_view system_prompt,
                                                            std::string_view user_prompt, uint32_t max_tokens,
                                                            MessageSet set,
                                                            std::optional<TokenUsage>* usage_read = nullptr);

}  // namespace quil::benchmark
