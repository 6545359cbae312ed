// The ElevenLabs Scribe realtime speech-to-text client: live 16 kHz audio
// goes to the service as base64 text inside JSON messages, and partial and
// committed transcripts come back as StreamTranscript records.
//
// Everything is set in the connection's query string; the key travels only
// in the upgrade request's `xi-api-key` header. There is no reconnect and no
// configuration message. After the connection is made, a sender task
// forwards the caller's audio chunks and, on the commit request (an empty
// item), asks the service to commit and closes the connection; a receiver
// task turns the service's messages into transcripts. Both end when the
// connection ends; the transcript channel then closes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "asr/realtime_task.hpp"
#include "http/base_url.hpp"
#include "http/websocket.hpp"
#include "util/channel.hpp"

namespace quil::security {
class KeyManager;
}

namespace quil::asr {

// One chunk of 16-bit mono 16 kHz samples, or nullopt: commit (the user
// has finished speaking).
using AudioChunk = std::optional<std::vector<int16_t>>;

struct StreamTranscript {
  std::string text;
  std::optional<std::string> language_code;
  bool is_final = false;  // false: partial; true: committed
  bool operator==(const StreamTranscript&) const = default;
};

// The caller's ends of one session.
struct ScribeStreamSession {
  util::Sender<AudioChunk> audio;
  util::Receiver<StreamTranscript> transcripts;
};

inline constexpr std::string_view kElevenLabsWsUrlVariable = "QUIL_ELEVENLABS_WS_URL";
inline constexpr std::string_view kElevenLabsDefaultWsUrl = "wss://api.elevenlabs.io";
inline constexpr std::string_view kScribeRealtimePath = "/v1/speech-to-text/realtime";

// The connection's path and query for a session language, the value
// percent-encoded.
std::string scribe_stream_target(std::string_view language);
// {"audio_base_64":<base64 of the samples as 16-bit little-endian bytes>,
// "message_type":"input_audio_chunk","sample_rate":16000}
std::string scribe_audio_message(std::span<const int16_t> samples);
// The same with empty audio and "commit":true.
std::string scribe_commit_message();

struct ScribeStreamOptions {
  std::expected<std::string, std::string> ws_url = http::ws_base_url(kElevenLabsWsUrlVariable, kElevenLabsDefaultWsUrl);
  TaskSpawner spawn;  // empty: a thread of its own per task
  http::WsOptions ws;
};

class ScribeStreamClient {
 public:
  explicit ScribeStreamClient(std::string api_key, ScribeStreamOptions options = {});

  // The key from elevenlabs_api_key (scribe.hpp); nullopt without one.
  static std::optional<ScribeStreamClient> from_secret_store(const security::KeyManager& keychain,
                                                             ScribeStreamOptions options = {});

  // Connects (language nullopt: "ja") and starts both tasks. Errors:
  // "request build: {}" (the address), "header: {}" (a key that cannot be
  // a header value), or the connection's error text unchanged.
  std::expected<ScribeStreamSession, std::string> start_streaming(std::optional<std::string_view> language) const;

 private:
  std::string api_key_;
  ScribeStreamOptions options_;
};

}  // namespace quil::asr
