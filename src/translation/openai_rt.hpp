// The OpenAI realtime speech-translation client: one direction of a
// translated conversation over one WebSocket session. It is fed 16-bit mono
// 24 kHz samples in chunks of any length, sends them in 100 ms messages
// (2,400 samples, base64 in JSON), and turns what the service sends back
// into TranslationEvents: recognised source text, translated text,
// translated speech (16-bit little-endian mono 24 kHz bytes) and errors.
//
// Connecting: at most 3 attempts at <ws base>/v1/realtime/translations
// ?model=gpt-realtime-translate with the headers Authorization "Bearer
// <key>" and OpenAI-Safety-Identifier, waiting 1 s before the second and
// 2 s before the third, all of it within the connect time-out (10 s by
// default): a host that never answers, or answers but never completes the
// upgrade, fails the connection when that time is up rather than after
// three full handshake time-outs. The base address is QUIL_OPENAI_REALTIME_WS_URL
// when set (wss, or ws on a loopback address), else wss://api.openai.com.
// Once connected it sends one session.update and streams at once.
//
// run() blocks its caller (the receive loop) and runs two threads beside
// it: "quil-rt-send", the only writer of the socket, which drains a
// 128-frame queue, and "quil-rt-audio", which cuts the audio into messages
// for that queue. The cancel flag wakes every wait of all three, and ends a
// connect attempt wherever it waits (a service that takes the connection
// but never answers the upgrade included), so a cancel ends run() promptly
// even while the service is silent. Every log line starts with
// "[openai-rt:<session id>]".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audio/convert.hpp"
#include "http/websocket.hpp"
#include "util/error_kind.hpp"
#include "translation/cancel.hpp"
#include "util/channel.hpp"

namespace quil::translation {

struct InputTranscriptDelta {
  std::string text;
};
struct OutputTranscriptDelta {
  std::string text;
};
struct OutputAudioDelta {
  std::vector<uint8_t> audio;  // 16-bit little-endian mono PCM, 24 kHz
};
struct TranslationError {
  std::string text;
  ErrorKind kind = ErrorKind::Other;
};
using TranslationEvent = std::variant<InputTranscriptDelta, OutputTranscriptDelta, OutputAudioDelta, TranslationError>;

using AudioChunk = std::vector<int16_t>;  // mono 24 kHz, any length

inline constexpr std::string_view kOpenAiRealtimeWsUrlVariable = "QUIL_OPENAI_REALTIME_WS_URL";
inline constexpr std::string_view kOpenAiRealtimeDefaultWsUrl = "wss://api.openai.com";
inline constexpr std::string_view kTranslationsTarget = "/v1/realtime/translations?model=gpt-realtime-translate";
inline constexpr size_t kAudioMessageSamples = 2'400;  // 100 ms
inline constexpr int kConnectAttempts = 3;
inline constexpr size_t kOutgoingQueueFrames = 128;
inline constexpr int kConnectTimeoutMs = 10'000;

// How connecting ended: success once the session.update is written, else
// the error run() ends with ("cancelled while connecting" for a cancel).
using ConnectReport = std::function<void(const std::expected<void, CommandError>&)>;

// Two bytes per sample, low byte first, in standard padded base64.
using audio::pcm_i16_to_base64;
// The session.update message for a target language, compact JSON.
std::string session_update_message(std::string_view target_lang);
// The audio message for one chunk, compact JSON.
std::string audio_append_message(std::span<const int16_t> samples);

struct OpenAiRealtimeOptions {
  // Default: the environment's override or the service's address; an
  // error here fails every attempt with "request build: <error>".
  std::expected<std::string, std::string> ws_url;
  // Waits before a retry; true when cancelled meanwhile. Default: waits on
  // the cancel flag.
  std::function<bool(std::chrono::milliseconds, CancelFlag&)> sleep;
  http::WsOptions ws;
  // How long connecting may take in all, attempts and the waits between
  // them included; a retry that would start past it is not made.
  std::chrono::milliseconds connect_timeout{kConnectTimeoutMs};
  OpenAiRealtimeOptions();
};

class OpenAiRealtimeClient {
 public:
  OpenAiRealtimeClient(std::string session_id, std::string target_lang, std::string api_key,
                       std::string safety_identifier, OpenAiRealtimeOptions options = {});

  // Runs the session until cancel, a Close from the service, the end of the
  // connection or a receive error (all success), and sets cancel when it
  // ends. Errors: "WebSocket connection failed after <n> attempts: <last>"
  // (also emitted as a TranslationError first; <last> is "connect timed out
  // after <ms> ms" when the connect time-out ended an attempt; the kind is
  // the last attempt's: KeyRefused for a refused key, Network for no answer),
  // "session.update send: <>". A cancel while connecting ends it quietly
  // with success. connected, when given, is called once, on this thread,
  // as soon as connecting has ended either way.
  std::expected<void, CommandError> run(util::Receiver<AudioChunk> audio_rx, util::Sender<TranslationEvent> event_tx,
                                       std::shared_ptr<CancelFlag> cancel, ConnectReport connected = {}) &&;

 private:
  std::string session_id_;
  std::string target_lang_;
  std::string api_key_;
  std::string safety_identifier_;
  OpenAiRealtimeOptions options_;
};

}  // namespace quil::translation
