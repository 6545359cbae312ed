// The ElevenLabs batch speech-to-text client: one request uploads a whole
// WAV file, the reply carries the text and every recognised item with its
// timing and speaker. Also the conversion of a reply into speaker-labelled
// transcript segments.
//
// A ScribeClient holds no mutable state; any number of requests may run at
// once from any threads. Requests block the calling thread until the reply
// has been read or the shared client's 600-second time-out has run out.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"
#include "meetings/transcript.hpp"

namespace quil::security {
class KeyManager;
}

namespace quil::asr {

// One item of a reply. Only type "word" marks a spoken word; other items
// (spacing, audio events) carry text and timing but never a speaker change.
struct ScribeWord {
  std::string text;
  std::optional<double> start;  // seconds from the start of the uploaded audio
  std::optional<double> end;
  std::optional<std::string> type;
  std::optional<std::string> speaker_id;  // "speaker_0", ...

  bool operator==(const ScribeWord&) const = default;
};

struct ScribeResponse {
  std::string text;
  std::optional<std::string> language_code;
  std::vector<ScribeWord> words;  // empty when the reply has none
};

// Reads a reply body: "text" required, "words" optional, unknown keys
// ignored, a repeated key refused. Errors are the strict reader's texts.
std::expected<ScribeResponse, std::string> parse_scribe_response(std::string_view body);

class ScribeError {
 public:
  enum class Kind { MissingApiKey, Unauthorized, PaymentRequired, RateLimited, Network, Parse, Server };

  ScribeError(Kind kind, std::string message = {}, int status = 0)
      : kind_(kind), message_(std::move(message)), status_(status) {}

  Kind kind() const { return kind_; }
  // The service's failure status of a Server error; 0 otherwise.
  int status() const { return status_; }
  // The carried message ("HTTP 401 Unauthorized: ...", "send: ...").
  const std::string& detail() const { return message_; }
  // "missing_api_key", "unauthorized", "payment_required", "rate_limited",
  // "network", "parse", "server".
  std::string code() const;
  // The English display text, e.g. "rate limited (429): HTTP 429 Too Many Requests: ...".
  std::string message() const;
  // The Japanese sentence shown to the user.
  std::string user_message() const;

  bool operator==(const ScribeError&) const = default;

 private:
  Kind kind_;
  std::string message_;
  int status_ = 0;
};

// What the failure means to the person who asked (util/error_kind.hpp): a
// missing key NotConfigured, a refused key KeyRefused, no answer Network, a
// Server error its status's kind (http::status_kind), an unreadable reply
// ServiceFailed.
quil::ErrorKind error_kind(const ScribeError& error);

inline constexpr std::string_view kElevenLabsBaseUrlVariable = "QUIL_ELEVENLABS_BASE_URL";
inline constexpr std::string_view kElevenLabsDefaultBaseUrl = "https://api.elevenlabs.io";
inline constexpr uint64_t kScribeTimeoutSecs = 600;

// The ElevenLabs key: the secret store's "elevenlabs_api_key" when found
// (an empty stored value counts as none and does not fall back), else
// ELEVENLABS_API_KEY when set and valid UTF-8; nullopt when the chosen value
// is empty.
std::optional<std::string> elevenlabs_api_key(const security::KeyManager& keychain);

class ScribeClient {
 public:
  // base_url: the service's address without a trailing slash, or the reason
  // it could not be read (every request then fails with Network and it).
  ScribeClient(std::string api_key, http::Client http, std::expected<std::string, std::string> base_url);

  // The key "elevenlabs_api_key" from the secret store (which also reads
  // ELEVENLABS_API_KEY), the shared 600-second client and the address from
  // QUIL_ELEVENLABS_BASE_URL or the default. No client without a key.
  static std::optional<ScribeClient> from_secret_store(const security::KeyManager& keychain);

  // Wraps the samples into a WAV and sends it (see transcribe_wav_bytes).
  std::expected<ScribeResponse, ScribeError> transcribe_pcm_i16(std::span<const int16_t> samples, uint32_t sample_rate,
                                                                std::optional<uint32_t> speaker_hint,
                                                                std::optional<std::string> language) const;

  // One POST of the complete file to /v1/speech-to-text; no retry. A hint
  // outside 2..32 and an empty language are left out of the request. The
  // bytes are sent from this buffer without a further copy.
  std::expected<ScribeResponse, ScribeError> transcribe_wav_bytes(std::string wav, std::optional<uint32_t> speaker_hint,
                                                                  std::optional<std::string> language) const;

  // The same request with the file's content read from disk while sending,
  // so a long recording is never held in memory.
  std::expected<ScribeResponse, ScribeError> transcribe_wav_file(const std::filesystem::path& wav,
                                                                 std::optional<uint32_t> speaker_hint,
                                                                 std::optional<std::string> language) const;

  // A request that needs the key and changes nothing (GET /v1/user), for the
  // key check of the settings: the service's answer as it came (any
  // status), or the transport's failure. An unreadable address
  // is a Transport error with its reason.
  std::expected<http::Response, http::Error> check_key() const;

 private:
  std::expected<ScribeResponse, ScribeError> send(http::FormPart file, std::optional<uint32_t> speaker_hint,
                                                  std::optional<std::string> language) const;

  std::string api_key_;
  http::Client http_;
  std::expected<std::string, std::string> base_url_;
};

// A 16-bit mono PCM WAV: the 44-byte header, then the samples
// (little-endian). Allocates once, at the final size.
std::string pcm_i16_to_wav(std::span<const int16_t> samples, uint32_t sample_rate);

// "speaker_N" (an optional "+", then decimal digits fitting 64 bits) gives
// "Speaker N+1"; any other identifier is its own label.
std::string speaker_label(std::string_view speaker_id);

// The segments of one reply: items grouped by consecutive speaker of the
// spoken words, times shifted by offset_sec. A reply without any labelled
// spoken word becomes one unlabelled segment of full_text from offset_sec
// to end_sec (none when full_text is empty).
std::vector<meetings::TranscriptSegment> segments_from_words(const std::vector<ScribeWord>& items, std::string_view full_text,
                                                   double offset_sec, double end_sec);

}  // namespace quil::asr
