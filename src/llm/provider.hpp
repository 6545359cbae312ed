// What every cloud language-model provider has in common: the quality tier
// callers ask for, the error type providers return, and the provider
// interface the registry hands out.
//
// Calls block the calling thread until the service answers or the client's
// time-out runs out; run them on the task runtime, never on the window's
// thread. Providers are shared (std::shared_ptr) and every operation may run
// on several threads at once.
#pragma once

#include <cstdint>
#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "llm/notes_prompt.hpp"
#include "meetings/meeting_notes.hpp"
#include "util/error_kind.hpp"

namespace quil::llm {

enum class QualityTier : uint8_t { Fast = 0, Balanced = 1, Best = 2 };

// A provider's failure. message() is the display text callers log and show:
//   AuthError      "auth error: <text>"
//   NetworkError   "network error: <text>"
//   ApiError       "api error <status>: <first 300 characters of body>"
//   RateLimited    "rate limited (retry after <n>s)" or "rate limited"
//   Timeout        "request timeout"
//   ParseError     "parse error: <text>"
//   UnknownModel   "unknown model: <text>"
//   NotConfigured  the text alone: a Japanese sentence naming the key to set
//   Other          the text alone
// The stored body of an ApiError stays whole. No text ever carries a key.
struct LlmError {
  enum class Kind { AuthError, NetworkError, ApiError, RateLimited, Timeout, ParseError, UnknownModel, NotConfigured, Other };
  Kind kind = Kind::Other;
  std::string text;                               // every kind but ApiError, RateLimited, Timeout
  uint16_t status = 0;                            // ApiError
  std::string body;                               // ApiError
  std::optional<uint64_t> retry_after_sec;        // RateLimited

  static LlmError auth(std::string text) { return {Kind::AuthError, std::move(text)}; }
  static LlmError network(std::string text) { return {Kind::NetworkError, std::move(text)}; }
  static LlmError api(int status, std::string body);
  static LlmError rate_limited(std::optional<uint64_t> retry_after = std::nullopt);
  static LlmError timeout() { return {Kind::Timeout}; }
  static LlmError parse(std::string text) { return {Kind::ParseError, std::move(text)}; }
  static LlmError other(std::string text) { return {Kind::Other, std::move(text)}; }
  static LlmError not_configured(std::string text) { return {Kind::NotConfigured, std::move(text)}; }

  // A transport failure of the HTTP client: a time-out is Timeout, a failed
  // connection or send NetworkError, anything else Other. The client's
  // texts never hold the address's query or a header (http/client.hpp).
  static LlmError from(const http::Error& error);

  std::string message() const;
};

// The failure's kind as the pages see it: AuthError (no key or no
// credentials) and NotConfigured NotConfigured; NetworkError and Timeout Network; ApiError by
// its status (error_kind_of_status); RateLimited RateLimited; ParseError
// ServiceFailed (the service answered what it should not); any other Other.
quil::ErrorKind error_kind(const LlmError& error);

template <class T>
using LlmResult = std::expected<T, LlmError>;

// A language-model provider.
class LlmProvider {
 public:
  virtual ~LlmProvider() = default;

  // Meeting notes from a transcript and its context (the inputs of the notes
  // prompt; tag candidates, screen text, memo and language are not sent).
  virtual LlmResult<meetings::MeetingNotes> generate_notes(const NotesPromptInput& input) const = 0;
  // The model's reply text to one system prompt and one user message;
  // max_tokens absent takes the provider's default.
  virtual LlmResult<std::string> generate_text(std::string_view system_prompt, std::string_view user_message,
                                               std::optional<uint32_t> max_tokens) const = 0;
  // The model identifier sent with each request.
  virtual const std::string& model_id() const = 0;
  // "anthropic" or "gemini".
  virtual std::string_view provider_name() const = 0;
  virtual QualityTier quality_tier() const = 0;
};

// The meeting title used when no model produced one, from today's local
// date: "2025年3月7日の会議" (no zero padding). The second form takes the
// moment instead of now.
std::string fallback_date_title();
std::string fallback_date_title(std::time_t at);

}  // namespace quil::llm
