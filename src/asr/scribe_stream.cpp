#include "asr/scribe_stream.hpp"

#include <array>
#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "asr/scribe.hpp"
#include "audio/convert.hpp"
#include "util/owned_threads.hpp"
#include "util/json_reader.hpp"
#include "util/log.hpp"
#include "util/percent_encoding.hpp"
#include "util/utf8.hpp"

namespace quil::asr {
namespace {

auto scribe_stream_log() { return util::logger("quil::asr::scribe_stream"); }

constexpr std::string_view kScribeRealtimeModel = "scribe_v2_realtime";

struct WsResponse {
  std::optional<std::string> message_type;
  std::optional<std::string> text;
  std::optional<std::string> language_code;
  std::optional<std::string> error;
};

util::JsonRead<WsResponse> decode_ws_response(std::string_view message) {
  using util::assign;
  using util::JsonField;
  using util::JsonReader;
  static const std::array<JsonField<WsResponse>, 4> fields = {{
      {"message_type", "", false, util::read_member<&WsResponse::message_type>},
      {"text", "", false, util::read_member<&WsResponse::text>},
      {"language_code", "", false, util::read_member<&WsResponse::language_code>},
      {"error", "", false, util::read_member<&WsResponse::error>},
  }};
  return util::read_whole(message, [](JsonReader& in) {
    return util::read_record(in, fields, util::JsonRecordForm{"struct WsResponse", ""});
  });
}


// Looks at the stop and the receiver's end this often while no audio comes.
constexpr auto kScribeSenderLook = std::chrono::milliseconds(100);

void run_scribe_sender(http::WebSocket& ws, util::Receiver<AudioChunk>& audio, std::atomic<bool>& active,
                       const std::stop_token& stop) {
  for (;;) {
    if (stop.stop_requested()) {
      // The application is ending: closing ends the receiver's reads too.
      scribe_stream_log()->info("[scribe-stream] closing: the application is ending");
      ws.close();
      break;
    }
    auto item = audio.recv_for(kScribeSenderLook);
    if (!item) {
      if (audio.closed()) break;
      if (!active.load()) break;
      continue;
    }
    if (!active.load()) break;
    if (!*item) {
      (void)ws.send_text(scribe_commit_message());
      ws.close();
      break;
    }
    if (auto sent = ws.send_text(scribe_audio_message(**item)); !sent) {
      scribe_stream_log()->warn("[scribe-stream] audio send error: {}", sent.error());
      break;
    }
  }
  active.exchange(false);
  audio.close();  // later pushes fail instead of waiting
}

void dispatch_scribe_message(const WsResponse& response, util::Sender<StreamTranscript>& transcripts) {
  const std::string type = response.message_type.value_or("");
  if (type == "session_started") {
    scribe_stream_log()->info("[scribe-stream] session started ({})", kScribeRealtimeModel);
  } else if (type == "partial_transcript" || type == "committed_transcript" ||
             type == "committed_transcript_with_timestamps") {
    // A transcript nobody receives any more is dropped; reading goes on.
    if (response.text) {
      (void)transcripts.send(StreamTranscript{*response.text, response.language_code, type != "partial_transcript"});
    }
  } else if (response.error) {
    scribe_stream_log()->error("[scribe-stream] server {}: {}", type, *response.error);
  } else if (!type.empty()) {
    scribe_stream_log()->debug("[scribe-stream] msg {}", type);
  }
}

void run_scribe_receiver(http::WebSocket& ws, util::Sender<StreamTranscript>& transcripts, std::atomic<bool>& active) {
  for (;;) {
    auto message = ws.read();
    if (!message) {
      if (message.error().kind == http::WsEnd::Kind::Failed) {
        scribe_stream_log()->warn("[scribe-stream] ws recv error: {}", message.error().detail);
      }
      break;
    }
    if (message->kind == http::WsMessage::Kind::Close) break;
    if (message->kind != http::WsMessage::Kind::Text) continue;
    auto response = decode_ws_response(message->data);
    if (!response) {
      // Only the start of the message: a broken service may send megabytes.
      scribe_stream_log()->warn("[scribe-stream] json parse: {} — body: {}", response.error().text,
                                util::utf8_truncate(message->data, 300));
      continue;
    }
    dispatch_scribe_message(*response, transcripts);
  }
  active.exchange(false);
  scribe_stream_log()->info("[scribe-stream] receiver task ended");
  transcripts.close();
}

}  // namespace

std::string scribe_stream_target(std::string_view language) {
  return fmt::format("{}?model_id={}&audio_format=pcm_16000&language_code={}&commit_strategy=manual",
                     kScribeRealtimePath, kScribeRealtimeModel, util::percent_encode(language));
}

std::string scribe_audio_message(std::span<const int16_t> samples) {
  return fmt::format(R"({{"audio_base_64":"{}","message_type":"input_audio_chunk","sample_rate":16000}})",
                     audio::pcm_i16_to_base64(samples));
}

std::string scribe_commit_message() {
  return R"({"audio_base_64":"","commit":true,"message_type":"input_audio_chunk","sample_rate":16000})";
}

ScribeStreamClient::ScribeStreamClient(std::string api_key, ScribeStreamOptions options)
    : api_key_(std::move(api_key)), options_(std::move(options)) {}

std::optional<ScribeStreamClient> ScribeStreamClient::from_secret_store(const security::KeyManager& keychain,
                                                                        ScribeStreamOptions options) {
  auto key = elevenlabs_api_key(keychain);
  if (!key) return std::nullopt;
  return ScribeStreamClient(std::move(*key), std::move(options));
}

std::expected<ScribeStreamSession, std::string> ScribeStreamClient::start_streaming(
    std::optional<std::string_view> language) const {
  if (!options_.ws_url) return std::unexpected("request build: " + options_.ws_url.error());
  const std::string url = *options_.ws_url + scribe_stream_target(language.value_or("ja"));
  http::Header key_header{"xi-api-key", api_key_};
  if (!http::is_valid_header(key_header)) return std::unexpected(std::string("header: invalid header value"));
  auto connection = http::WebSocket::connect(url, {key_header}, options_.ws);
  if (!connection) return std::unexpected(connection.error().text());
  std::shared_ptr<http::WebSocket> ws = std::move(*connection);

  auto [audio_tx, audio_rx] = util::make_channel<AudioChunk>(kRealtimeChannelCapacity);
  auto [text_tx, text_rx] = util::make_channel<StreamTranscript>(kRealtimeChannelCapacity);
  auto active = std::make_shared<std::atomic<bool>>(true);
  auto spawn_sender = options_.spawn ? options_.spawn : dedicated_thread_spawner("quil-scribe-tx");
  auto spawn_receiver = options_.spawn ? options_.spawn : dedicated_thread_spawner("quil-scribe-rx");
  spawn_sender([ws, active, audio = std::make_shared<util::Receiver<AudioChunk>>(std::move(audio_rx)),
                stop = util::helper_threads().stop_token()] {
    run_scribe_sender(*ws, *audio, *active, stop);
  });
  spawn_receiver([ws, active, text = std::make_shared<util::Sender<StreamTranscript>>(std::move(text_tx))] {
    run_scribe_receiver(*ws, *text, *active);
  });
  return ScribeStreamSession{std::move(audio_tx), std::move(text_rx)};
}

}  // namespace quil::asr
