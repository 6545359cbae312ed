// The dictation polishing client: Groq's OpenAI-compatible chat-completions
// API with a large Llama model, and SttError, the speech-recognition
// providers' error type. The client only polishes text; it transcribes
// nothing.
//
// One request per call through the shared 300-second HTTP client, no
// retry. The client holds only its key and a handle to the shared client,
// so it may be used from several threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"

namespace quil::security {
class KeyManager;
}

namespace quil::asr {

struct SttError {
  enum class Kind { Auth, Network, Api, AudioFormat, Timeout, Parse, Other };
  Kind kind = Kind::Other;
  std::string detail;   // the text of Auth, Network, AudioFormat, Parse, Other
  uint16_t status = 0;  // Api
  std::string body;     // Api: the whole body

  // "auth error: {}", "network error: {}", "api error {status text}: {first
  // 300 characters of body}", "audio format: {}", "timeout", "parse error:
  // {}", or the text alone (Other).
  std::string message() const;
  bool operator==(const SttError&) const = default;

  // Time-out → Timeout; connect or request failures → Network; the rest → Other.
  static SttError from(const http::Error& error);
};

inline constexpr std::string_view kGroqBaseUrlVariable = "QUIL_GROQ_BASE_URL";
inline constexpr std::string_view kGroqDefaultBaseUrl = "https://api.groq.com";
inline constexpr std::string_view kGroqPolishModel = "llama-3.3-70b-versatile";
inline constexpr uint64_t kGroqTimeoutSecs = 300;

class GroqWhisperClient {
 public:
  // base_url: the service's address (requests add /openai/v1/...), or why
  // it could not be read (every call then fails with Other and it).
  GroqWhisperClient(std::string api_key, http::Client client, std::expected<std::string, std::string> base_url);

  // GROQ_API_KEY when set, valid UTF-8 and not empty, with the shared
  // 300-second client and QUIL_GROQ_BASE_URL or the default address.
  static std::optional<GroqWhisperClient> from_env();
  // The same with the key as every feature looks it up: "groq_api_key" of
  // the secret store, then GROQ_API_KEY (security::service_key; keys null:
  // the variable alone).
  static std::optional<GroqWhisperClient> from_secret_store(const security::KeyManager* keys);

  // The first choice's content with surrounding white space removed; empty
  // text when the service returns no choice. Prompt and text go as given.
  std::expected<std::string, SttError> polish_with_llama_70b(std::string_view system_prompt,
                                                             std::string_view text) const;

 private:
  std::string api_key_;
  http::Client client_;
  std::expected<std::string, std::string> base_url_;
};

}  // namespace quil::asr
