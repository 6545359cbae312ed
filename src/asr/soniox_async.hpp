// The Soniox asynchronous file transcription client: uploads a finished
// recording, starts a diarized transcription job, polls it until it is
// done, downloads the recognised tokens and turns them into speaker-labelled
// segments. The uploaded file and the job are deleted again once the
// transcript has been read or the job has failed, so the recording does not
// stay on the service; a failed delete is only logged.
//
// Every request goes through the shared HTTP client with a 600-second
// time-out. The poll interval (3 s) and the job's time limit are measured on
// an injectable clock. A client holds no mutable state; calls block the
// calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/client.hpp"
#include "meetings/transcript.hpp"

namespace quil::security {
class KeyManager;
}

namespace quil::asr {

struct AsyncError {
  enum class Kind { MissingKey, Http, Api, Timeout, Parse, Io };
  Kind kind = Kind::Http;
  std::string detail;    // the carried text (all but MissingKey and Timeout)
  uint64_t seconds = 0;  // Timeout: whole seconds spent polling

  // "SONIOX_API_KEY not available (env or Keychain)", "HTTP error: {}",
  // "Soniox API error: {}", "Soniox async job timed out after {}s",
  // "Parse error: {}", "I/O error: {}".
  std::string message() const;
  bool operator==(const AsyncError&) const = default;
};

// One recognised token of the transcript download.
struct TokenRaw {
  std::string text;
  std::optional<uint64_t> start_ms;
  std::optional<uint64_t> end_ms;
  std::optional<std::string> speaker;
  std::optional<bool> is_final;

  bool operator==(const TokenRaw&) const = default;
};

// Reads the transcript body: {"tokens": [...]} with "tokens" missing or
// null meaning none. Unknown keys ignored; repeated keys, a token without
// text, a negative or fractional time and a non-text speaker fail.
std::expected<std::vector<TokenRaw>, std::string> parse_transcript_tokens(std::string_view body);

// Time source and sleeper of the poll loop; tests pass a fake clock that
// advances when slept on.
struct PollClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};

inline constexpr std::string_view kSonioxBaseUrlVariable = "QUIL_SONIOX_BASE_URL";
inline constexpr std::string_view kSonioxDefaultBaseUrl = "https://api.soniox.com";
inline constexpr uint64_t kSonioxTimeoutSecs = 600;
inline constexpr std::chrono::seconds kSonioxPollInterval{3};

class SonioxAsyncClient {
 public:
  // base_url: the service's address (the requests add /v1/...), or why it
  // could not be read (every call then fails with Http and it).
  SonioxAsyncClient(std::string api_key, http::Client http, std::expected<std::string, std::string> base_url,
                    PollClock clock = {});

  // The key "soniox_api_key" from the secret store, which also reads
  // SONIOX_API_KEY; MissingKey when neither holds a non-empty value.
  static std::expected<SonioxAsyncClient, AsyncError> from_keychain_or_env(const security::KeyManager& keychain,
                                                                           PollClock clock = {});

  // Upload, job, wait, download, convert; the first error ends the call.
  // meeting_id only names the call in log lines.
  std::expected<std::vector<meetings::TranscriptSegment>, AsyncError> transcribe_file(const std::filesystem::path& wav,
                                                                            std::string_view meeting_id) const;

  // A request that needs the key and changes nothing (GET /v1/models), for the
  // key check of the settings: the service's answer as it came (any
  // status), or the transport's failure. An unreadable address
  // is a Transport error with its reason.
  std::expected<http::Response, http::Error> check_key() const;

 private:
  using Instant = std::chrono::steady_clock::time_point;
  std::expected<std::string, AsyncError> upload(const std::filesystem::path& wav, Instant start) const;
  std::expected<std::string, AsyncError> create_job(const std::string& file_id) const;
  std::expected<void, AsyncError> wait_completion(const std::string& id, uint64_t timeout_sec, Instant start) const;
  std::expected<std::vector<TokenRaw>, AsyncError> fetch_transcript(const std::string& id, Instant start) const;
  void remove(const std::string& path, std::string_view what) const;
  http::Request request(std::string method, const std::string& path) const;

  std::string api_key_;
  http::Client http_;
  std::expected<std::string, std::string> base_url_;
  PollClock clock_;
};

// Duration in seconds from the WAV header alone. Io errors: "wav open
// {path}: {reason}", "invalid sample_rate=0", "invalid channels=0".
std::expected<double, AsyncError> read_wav_duration(const std::filesystem::path& wav);

// The job's time limit: max(180, floor(duration * 0.5 + 180)) seconds.
uint64_t job_time_limit(double duration_sec);

// Segments split on a change of speaker or a silence of 2 s or more; times
// in milliseconds become seconds. Tokens without any start time give one
// unlabelled segment from 0 to duration_sec.
std::vector<meetings::TranscriptSegment> tokens_to_segments(std::vector<TokenRaw> tokens, double duration_sec);

}  // namespace quil::asr
