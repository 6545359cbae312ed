#include "asr/soniox.hpp"

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "asr/reply_numbers.hpp"
#include "security/key_manager.hpp"
#include "util/json.hpp"
#include "util/json_reader.hpp"
#include "util/owned_threads.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace quil::asr {
namespace {

auto soniox_log() { return util::logger("quil::asr::soniox"); }

// nlohmann's default json keeps object keys sorted, which is the order the
// service's configuration is written in.
nlohmann::json soniox_config(std::string reference, bool dictation, bool diarization, nlohmann::json hints) {
  nlohmann::json config = {
      {"audio_format", "pcm_s16le"},
      {"client_reference_id", std::move(reference)},
      {"enable_dictation", dictation},
      {"enable_global_speaker_diarization", diarization},
      {"enable_profanity_filter", false},
      {"enable_streaming_finalization", true},
      {"language_hints", std::move(hints)},
      {"model", "stt-rt-preview"},
      {"num_channels", 1},
      {"sample_rate", 16000},
  };
  return config;
}

struct SonioxToken {
  std::string text;
  std::optional<uint64_t> start_ms;
  std::optional<uint64_t> end_ms;
  std::optional<bool> is_final;
  std::optional<bool> translation;
};

struct SonioxResponse {
  std::vector<SonioxToken> tokens;
  std::optional<bool> finished;
  std::optional<int32_t> error_code;
  std::optional<std::string> error_message;
};

util::JsonRead<std::optional<int32_t>> soniox_read_i32(util::JsonReader& in) {
  auto null = in.take_null();
  if (!null) return std::unexpected(null.error());
  if (*null) return std::nullopt;
  auto kind = in.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != util::JsonReader::Kind::Number) return std::unexpected(in.invalid_type("i32"));
  auto value = in.read_value();
  if (!value) return std::unexpected(value.error());
  if (!value->is_number_integer()) return std::unexpected(in.error_here("invalid type: floating point, expected i32"));
  if (value->is_number_unsigned() ? value->get<uint64_t>() > INT32_MAX
                                  : (value->get<int64_t>() < INT32_MIN || value->get<int64_t>() > INT32_MAX)) {
    return std::unexpected(in.error_here("invalid value: integer, expected i32"));
  }
  return static_cast<int32_t>(value->get<int64_t>());
}

std::optional<SonioxResponse> decode_soniox_response(std::string_view message) {
  using util::assign;
  using util::JsonField;
  using util::JsonReader;
  static const std::array<JsonField<SonioxToken>, 5> token_fields = {{
      {"text", "", true, util::read_member<&SonioxToken::text>},
      {"start_ms", "", false, [](JsonReader& r, SonioxToken& t) { return assign(t.start_ms, read_optional_u64(r)); }},
      {"end_ms", "", false, [](JsonReader& r, SonioxToken& t) { return assign(t.end_ms, read_optional_u64(r)); }},
      {"is_final", "", false, util::read_member<&SonioxToken::is_final>},
      {"translation", "", false, util::read_member<&SonioxToken::translation>},
  }};
  static const std::array<JsonField<SonioxResponse>, 4> fields = {{
      {"tokens", "", false,
       [](JsonReader& r, SonioxResponse& m) {
         return assign(m.tokens, util::read_list<SonioxToken>(r, [](JsonReader& in) {
                         return util::read_record(in, token_fields, util::JsonRecordForm{"struct SonioxToken", ""});
                       }));
       }},
      {"finished", "", false, util::read_member<&SonioxResponse::finished>},
      {"error_code", "", false,
       [](JsonReader& r, SonioxResponse& m) { return assign(m.error_code, soniox_read_i32(r)); }},
      {"error_message", "", false, util::read_member<&SonioxResponse::error_message>},
  }};
  auto read = util::read_whole(message, [](JsonReader& in) {
    return util::read_record(in, fields, util::JsonRecordForm{"struct SonioxResponse", ""});
  });
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::optional<std::vector<TranscriptResult>> group_soniox_tokens(const std::vector<SonioxToken>& tokens) {
  if (tokens.empty()) return std::nullopt;
  std::vector<TranscriptResult> out;
  bool final_flag = tokens.front().is_final.value_or(false);
  bool translation_flag = tokens.front().translation.value_or(false);
  std::string text;
  uint64_t start = tokens.front().start_ms.value_or(0);
  uint64_t end = 0;
  auto close_group = [&] {
    out.push_back(TranscriptResult{std::move(text), final_flag ? 1.0 : 0.8, start, end, final_flag, translation_flag});
    text.clear();
  };
  for (const auto& token : tokens) {
    const bool token_final = token.is_final.value_or(false);
    const bool token_translation = token.translation.value_or(false);
    if ((token_final != final_flag || token_translation != translation_flag) && !text.empty()) {
      close_group();
      start = token.start_ms.value_or(end);
    }
    if (token.end_ms) end = *token.end_ms;
    text += token.text;
    final_flag = token_final;
    translation_flag = token_translation;
  }
  if (!text.empty()) close_group();
  if (out.empty()) return std::nullopt;
  return out;
}

// The configuration as logged: any "api_key" value replaced.
std::string soniox_redacted_config(const std::string& config) {
  auto value = util::parse_json_or_discarded(config);
  if (value.is_discarded()) return "null";
  if (value.is_object() && value.contains("api_key")) value["api_key"] = "<redacted>";
  return compact_json(value);
}

SonioxError soniox_error(SonioxError::Kind kind, std::string detail = {}) { return SonioxError{kind, std::move(detail)}; }

// Wakes the streaming task when audio or a message arrives. Shared with the
// hooks, which may still run on other threads after a connection ends.
class SonioxWakeup {
 public:
  void poke() {
    {
      std::lock_guard lock(mutex_);
      poked_ = true;
    }
    cv_.notify_one();
  }
  void reset() {
    std::lock_guard lock(mutex_);
    poked_ = false;
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return poked_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool poked_ = false;
};

// Sends the results in order. While streaming, each is logged and a gone
// receiver stops the delivery (false); while draining, nothing is logged and
// results nobody receives are dropped.
bool deliver_soniox_results(std::vector<TranscriptResult> results, util::Sender<TranscriptResult>& out, bool streaming) {
  for (auto& result : results) {
    if (streaming) {
      // Debug level: the text is the user's speech, which the log file
      // does not keep by default.
      soniox_log()->debug("soniox token: is_final={} is_translation={} len={} text={}", result.is_final,
                         result.is_translation, util::utf8_length(result.text), util::utf8_truncate(result.text, 60));
    }
    if (!out.send(std::move(result)) && streaming) return false;
  }
  return true;
}

// After the audio has ended: results until the service finishes or goes.
void drain_soniox(http::WebSocket& ws, util::Sender<TranscriptResult>& results) {
  for (;;) {
    auto message = ws.read();
    if (!message || message->kind == http::WsMessage::Kind::Close) break;
    if (message->kind != http::WsMessage::Kind::Text) continue;
    auto decoded = decode_soniox_response(message->data);
    if (!decoded) continue;
    if (auto parsed = group_soniox_tokens(decoded->tokens)) deliver_soniox_results(std::move(*parsed), results, false);
    if (decoded->finished.value_or(false)) {
      soniox_log()->info("soniox finished signal received");
      break;
    }
  }
  ws.close();
}

enum class SonioxStep { Continue, EndClean };

// One text message of the streaming phase.
std::expected<SonioxStep, SonioxError> handle_soniox_text(const std::string& text,
                                                          util::Sender<TranscriptResult>& results) {
  soniox_log()->debug("soniox recv ({} bytes): {}", text.size(), util::utf8_truncate(text, 300));
  auto decoded = decode_soniox_response(text);
  if (!decoded) return SonioxStep::Continue;
  if (decoded->error_code) {
    std::string what = decoded->error_message.value_or("unknown error");
    soniox_log()->error("soniox API error: code={} message={}", *decoded->error_code, what);
    return std::unexpected(
        soniox_error(SonioxError::Kind::WebSocket, fmt::format("Soniox API error {}: {}", *decoded->error_code, what)));
  }
  // Tokens that come with the finish are the last words: they go out first.
  if (auto parsed = group_soniox_tokens(decoded->tokens)) {
    soniox_log()->info("soniox parsed {} result(s) from message", parsed->size());
    if (!deliver_soniox_results(std::move(*parsed), results, true)) {
      soniox_log()->warn("transcript receiver dropped");
      return SonioxStep::EndClean;
    }
  }
  if (decoded->finished.value_or(false)) {
    soniox_log()->info("soniox finished signal received");
    return SonioxStep::EndClean;
  }
  return SonioxStep::Continue;
}

std::expected<void, SonioxError> connect_and_stream(const SonioxStream& stream, util::Receiver<AudioFrame>& audio,
                                                    util::Sender<TranscriptResult>& results) {
  auto connection =
      http::WebSocket::connect(stream.url, {{"Authorization", "Bearer " + stream.api_key}}, stream.ws, stream.stop);
  if (!connection) return std::unexpected(soniox_error(SonioxError::Kind::WebSocket, connection.error().text()));
  http::WebSocket& ws = **connection;
  soniox_log()->info("connected to soniox streaming API");
  soniox_log()->info("soniox config → {}", soniox_redacted_config(stream.config));
  if (auto sent = ws.send_text(stream.config); !sent) {
    return std::unexpected(soniox_error(SonioxError::Kind::Send, sent.error()));
  }
  soniox_log()->info("soniox config message sent");
  stream.connected->store(true);

  auto wakeup = std::make_shared<SonioxWakeup>();
  audio.on_ready([wakeup] { wakeup->poke(); });
  ws.on_readable([wakeup] { wakeup->poke(); });
  std::stop_callback on_stop(stream.stop, [wakeup] { wakeup->poke(); });
  struct Unhook {
    util::Receiver<AudioFrame>& audio;
    ~Unhook() { audio.on_ready(nullptr); }
  } unhook{audio};

  // Neither source has priority: when both are ready, a coin decides.
  std::minstd_rand coin(std::random_device{}());
  for (;;) {
    wakeup->reset();
    if (stream.stop.stop_requested()) {
      soniox_log()->info("soniox stream closed: the application is ending");
      ws.close();
      return {};
    }
    const bool audio_ready = audio.ready();
    const bool message_ready = ws.readable();
    if (!audio_ready && !message_ready) {
      wakeup->wait();
      continue;
    }
    if (audio_ready && (!message_ready || ((coin() >> 8) & 1) != 0)) {
      auto frame = audio.try_recv();
      if (!frame) {
        soniox_log()->info("audio channel closed, sending empty frame to finalize");
        if (auto sent = ws.send_binary({}); !sent) {
          return std::unexpected(soniox_error(SonioxError::Kind::Send, sent.error()));
        }
        drain_soniox(ws, results);
        return {};
      }
      std::string_view bytes(reinterpret_cast<const char*>(frame->data()), frame->size());
      if (auto sent = ws.send_binary(bytes); !sent) {
        return std::unexpected(soniox_error(SonioxError::Kind::Send, sent.error()));
      }
      continue;
    }
    auto message = ws.read();
    if (!message) {
      std::string why =
          message.error().kind == http::WsEnd::Kind::Ended ? "WebSocket stream ended unexpectedly" : message.error().detail;
      return std::unexpected(soniox_error(SonioxError::Kind::WebSocket, std::move(why)));
    }
    if (message->kind == http::WsMessage::Kind::Close) {
      soniox_log()->error("soniox sent close frame: {}",
                          message->close_code ? fmt::format("code={} reason={}", *message->close_code, message->data)
                                              : std::string("no reason"));
      return {};
    }
    if (message->kind != http::WsMessage::Kind::Text) continue;
    auto step = handle_soniox_text(message->data, results);
    if (!step) return std::unexpected(step.error());
    if (*step == SonioxStep::EndClean) return {};
  }
}

}  // namespace

std::string build_config_message(std::optional<std::string_view> language) {
  std::string hint = language && !language->empty() ? std::string(*language) : std::string("ja");
  return compact_json(soniox_config("quil-type-mode", true, false, nlohmann::json::array({hint})));
}

std::string build_meeting_config_message(std::string_view meeting_id) {
  return compact_json(
      soniox_config("quil-meeting-" + std::string(meeting_id), true, true, nlohmann::json::array({"ja", "en"})));
}

std::string build_translation_config_message(std::string_view source_language, std::string_view target_language) {
  auto config =
      soniox_config("quil-rt-translate", false, false, nlohmann::json::array({std::string(source_language)}));
  config["translation"] = {{"target_language", std::string(target_language)}, {"type", "one_way"}};
  return compact_json(config);
}

std::optional<std::vector<TranscriptResult>> parse_soniox_response(std::string_view message) {
  auto decoded = decode_soniox_response(message);
  if (!decoded) return std::nullopt;
  return group_soniox_tokens(decoded->tokens);
}

AudioFrame pcm_to_bytes(std::span<const int16_t> samples) {
  AudioFrame out;
  out.reserve(samples.size() * 2);
  for (int16_t sample : samples) {
    const auto bits = static_cast<uint16_t>(sample);
    out.push_back(static_cast<uint8_t>(bits & 0xff));
    out.push_back(static_cast<uint8_t>(bits >> 8));
  }
  return out;
}

std::string SonioxError::message() const {
  switch (kind) {
    case Kind::MissingApiKey: return "SONIOX_API_KEY environment variable not set";
    case Kind::WebSocket: return "WebSocket connection failed: " + detail;
    case Kind::Send: return "failed to send data: " + detail;
    case Kind::MaxReconnect: return "max reconnection attempts exceeded";
    case Kind::Json: return "JSON parse error: " + detail;
  }
  return detail;
}

std::chrono::milliseconds soniox_retry_delay(int failures) {
  if (failures <= 1) return std::chrono::milliseconds(500);
  const int64_t delay = int64_t{500} << std::min(failures - 1, 10);
  return std::chrono::milliseconds(std::min<int64_t>(delay, 15'000));
}

SonioxClient::SonioxClient(std::string api_key, SonioxOptions options)
    : api_key_(std::move(api_key)), connected_(std::make_shared<std::atomic<bool>>(false)), options_(std::move(options)) {}

std::optional<SonioxClient> SonioxClient::from_env(SonioxOptions options) {
  auto key = security::service_key(nullptr, "soniox_api_key");
  if (!key) return std::nullopt;
  return SonioxClient(std::move(*key), std::move(options));
}

std::optional<std::string> soniox_api_key(const security::KeyManager& keychain) {
  return security::service_key(&keychain, "soniox_api_key");
}

std::optional<SonioxClient> SonioxClient::from_keychain_or_env(const security::KeyManager& keychain,
                                                               SonioxOptions options) {
  auto key = soniox_api_key(keychain);
  if (!key) return std::nullopt;
  return SonioxClient(std::move(*key), std::move(options));
}

std::expected<SonioxSession, SonioxError> SonioxClient::start_streaming() const {
  return start_streaming_with_config(build_config_message(language_));
}

std::expected<SonioxSession, SonioxError> SonioxClient::start_streaming_for_meeting(std::string_view meeting_id) const {
  return start_streaming_with_config(build_meeting_config_message(meeting_id));
}

std::expected<SonioxSession, SonioxError> SonioxClient::start_streaming_for_translation(
    std::string_view source_language, std::string_view target_language) const {
  return start_streaming_with_config(build_translation_config_message(source_language, target_language));
}

std::expected<SonioxSession, SonioxError> SonioxClient::start_streaming_with_config(std::string config) const {
  if (!options_.ws_url) return std::unexpected(soniox_error(SonioxError::Kind::WebSocket, options_.ws_url.error()));
  auto [audio_tx, audio_rx] = util::make_channel<AudioFrame>(kRealtimeChannelCapacity);
  auto [results_tx, results_rx] = util::make_channel<TranscriptResult>(kRealtimeChannelCapacity);
  SonioxStream stream{*options_.ws_url + std::string(kSonioxRealtimePath),
                      api_key_,
                      std::move(config),
                      connected_,
                      options_.sleep,
                      options_.ws,
                      util::helper_threads().stop_token()};
  auto spawn = options_.spawn ? options_.spawn : dedicated_thread_spawner("quil-soniox-rt");
  auto task = [stream = std::move(stream), audio = std::make_shared<util::Receiver<AudioFrame>>(std::move(audio_rx)),
               results = std::make_shared<util::Sender<TranscriptResult>>(std::move(results_tx))] {
    auto ended = run_streaming_loop(stream, *audio, *results);
    if (!ended) soniox_log()->error("soniox streaming loop ended with error: {}", ended.error().message());
    results->close();
    audio->close();
  };
  spawn(std::move(task));
  return SonioxSession{std::move(audio_tx), std::move(results_rx)};
}

std::expected<void, SonioxError> run_streaming_loop(const SonioxStream& stream, util::Receiver<AudioFrame>& audio,
                                                    util::Sender<TranscriptResult>& results) {
  int failures = 0;
  for (;;) {
    auto ended = connect_and_stream(stream, audio, results);
    stream.connected->store(false);
    if (ended) {
      soniox_log()->info("soniox stream ended cleanly");
      return {};
    }
    ++failures;
    if (stream.stop.stop_requested()) return {};
    if (failures > kSonioxMaxReconnects) {
      soniox_log()->error("soniox: max reconnect attempts reached");
      return std::unexpected(soniox_error(SonioxError::Kind::MaxReconnect));
    }
    const auto delay = soniox_retry_delay(failures);
    soniox_log()->warn("soniox connection error (attempt {}/{}): {}. Retrying in {}ms", failures, kSonioxMaxReconnects,
                       ended.error().message(), delay.count());
    if (stream.sleep) {
      stream.sleep(delay);
    } else {
      (void)util::sleep_unless_stopped(stream.stop, delay);
    }
  }
}

}  // namespace quil::asr
