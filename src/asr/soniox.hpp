// The Soniox realtime speech-to-text client: live 16 kHz microphone audio
// goes to the service over one WebSocket, and recognised text comes back as
// TranscriptResult records while the user is still speaking.
//
// A session is started with one of the start_streaming calls and handed to
// the caller as two bounded channels of 64 items: audio frames in, results
// out. Everything in between (connecting, the configuration message,
// forwarding audio, decoding the service's messages, finalising when the
// audio ends, reconnecting up to five times with a doubling back-off) runs
// in the session's streaming task. Dropping every audio sender ends the
// audio; results keep arriving until the service has finalised, then the
// result channel closes.
//
// The key travels only in the upgrade request's Authorization header; it is
// never part of a message, an address, a log line or an error text.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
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

// ---- Session configurations. Compact JSON, keys in ascending byte order at
// every level; pure functions.

// Dictation (voice typing): language hint `language`, "ja" when none or empty.
std::string build_config_message(std::optional<std::string_view> language);
// A meeting: hints "ja" and "en", reference "quil-meeting-" + meeting_id.
std::string build_meeting_config_message(std::string_view meeting_id);
// One-way translation from source to target, both used as given.
std::string build_translation_config_message(std::string_view source_language, std::string_view target_language);

// ---- Messages.

// One recognised stretch of text: a run of tokens with the same final and
// translation flags. confidence is 1.0 when final, 0.8 otherwise.
struct TranscriptResult {
  std::string text;
  double confidence = 0.8;
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;
  bool is_final = false;
  bool is_translation = false;
  bool operator==(const TranscriptResult&) const = default;
};

// The results of one service message, in order; nullopt when the message
// is not a valid response, has no tokens, or only tokens without text.
std::optional<std::vector<TranscriptResult>> parse_soniox_response(std::string_view message);

// An audio frame: 16-bit little-endian PCM, mono, 16 kHz, sent as one
// binary message as it is.
using AudioFrame = std::vector<uint8_t>;
// Each sample as two bytes, low byte first.
AudioFrame pcm_to_bytes(std::span<const int16_t> samples);

struct SonioxError {
  enum class Kind { MissingApiKey, WebSocket, Send, MaxReconnect, Json };
  Kind kind = Kind::WebSocket;
  std::string detail;  // WebSocket, Send, Json

  // "SONIOX_API_KEY environment variable not set", "WebSocket connection
  // failed: {}", "failed to send data: {}", "max reconnection attempts
  // exceeded", "JSON parse error: {}".
  std::string message() const;
  bool operator==(const SonioxError&) const = default;
};

inline constexpr std::string_view kSonioxWsUrlVariable = "QUIL_SONIOX_WS_URL";
inline constexpr std::string_view kSonioxDefaultWsUrl = "wss://stt-rt.soniox.com";
inline constexpr std::string_view kSonioxRealtimePath = "/transcribe-websocket";
inline constexpr int kSonioxMaxReconnects = 5;

// The wait before reconnect attempt `failures` (1..5): 500 ms doubled per
// earlier failure, at most 15 s.
std::chrono::milliseconds soniox_retry_delay(int failures);

struct SonioxOptions {
  // The service's address; the session connects to it + kSonioxRealtimePath.
  std::expected<std::string, std::string> ws_url = http::ws_base_url(kSonioxWsUrlVariable, kSonioxDefaultWsUrl);
  std::function<void(std::chrono::milliseconds)> sleep;  // back-off; empty: really sleep
  TaskSpawner spawn;                                     // empty: dedicated_thread_spawner("quil-soniox-rt")
  http::WsOptions ws;
};

// The caller's ends of one session.
struct SonioxSession {
  util::Sender<AudioFrame> audio;
  util::Receiver<TranscriptResult> results;
};

// The Soniox key: the secret store's "soniox_api_key" when found and not
// empty, else SONIOX_API_KEY when set, valid UTF-8 and not empty.
std::optional<std::string> soniox_api_key(const security::KeyManager& keychain);

class SonioxClient {
 public:
  // language "ja"; a fresh connected flag, shared by every session of this
  // client and its copies.
  explicit SonioxClient(std::string api_key, SonioxOptions options = {});

  // SONIOX_API_KEY when set, valid UTF-8 and not empty.
  static std::optional<SonioxClient> from_env(SonioxOptions options = {});
  // The secret store's "soniox_api_key" when found and not empty, else from_env.
  static std::optional<SonioxClient> from_keychain_or_env(const security::KeyManager& keychain,
                                                          SonioxOptions options = {});

  const std::string& language() const { return language_; }
  // True while a session's connection is configured and streaming.
  bool connected() const { return connected_->load(); }

  // Dictation, meeting and translation sessions.
  std::expected<SonioxSession, SonioxError> start_streaming() const;
  std::expected<SonioxSession, SonioxError> start_streaming_for_meeting(std::string_view meeting_id) const;
  std::expected<SonioxSession, SonioxError> start_streaming_for_translation(std::string_view source_language,
                                                                            std::string_view target_language) const;
  // Creates the channels and spawns the streaming task; does not connect.
  // Fails only (WebSocket) when the service address could not be read.
  std::expected<SonioxSession, SonioxError> start_streaming_with_config(std::string config) const;

 private:
  std::string api_key_;
  std::string language_ = "ja";
  std::shared_ptr<std::atomic<bool>> connected_;
  SonioxOptions options_;
};

// What the streaming task works with.
struct SonioxStream {
  std::string url;  // the full endpoint address
  std::string api_key;
  std::string config;
  std::shared_ptr<std::atomic<bool>> connected;
  std::function<void(std::chrono::milliseconds)> sleep;
  http::WsOptions ws;
  // Asked when the application ends: the task closes its connection and
  // ends without reconnecting.
  std::stop_token stop;
};

// The streaming task's body: connections until one ends cleanly, or
// MaxReconnect after the sixth failed one.
std::expected<void, SonioxError> run_streaming_loop(const SonioxStream& stream, util::Receiver<AudioFrame>& audio,
                                                    util::Sender<TranscriptResult>& results);

}  // namespace quil::asr
