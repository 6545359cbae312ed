#include "asr/scribe.hpp"

#include <array>
#include <charconv>
#include <cstring>

#include "asr/reply_numbers.hpp"
#include "http/base_url.hpp"
#include "http/shared_clients.hpp"
#include "http/status.hpp"
#include "security/key_manager.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::asr {
namespace {

using util::assign;
using util::JsonField;
using util::JsonRead;
using util::JsonReader;
using util::JsonRecordForm;

JsonRead<ScribeWord> read_word(JsonReader& in) {
  using W = ScribeWord;
  static const std::array<JsonField<W>, 5> fields = {{
      {"text", "", true, util::read_member<&W::text>},
      {"start", "", false, [](JsonReader& r, W& w) { return assign(w.start, read_optional_f64(r)); }},
      {"end", "", false, [](JsonReader& r, W& w) { return assign(w.end, read_optional_f64(r)); }},
      {"type", "", false, util::read_member<&W::type>},
      {"speaker_id", "", false, util::read_member<&W::speaker_id>},
  }};
  return util::read_record(in, fields, JsonRecordForm{"struct ScribeWord", ""});
}

JsonRead<ScribeResponse> read_response(JsonReader& in) {
  using R = ScribeResponse;
  static const std::array<JsonField<R>, 3> fields = {{
      {"text", "", true, util::read_member<&R::text>},
      {"language_code", "", false, util::read_member<&R::language_code>},
      {"words", "", false,
       [](JsonReader& r, R& v) { return assign(v.words, util::read_list<ScribeWord>(r, read_word)); }},
  }};
  return util::read_record(in, fields, JsonRecordForm{"struct ScribeResponse", ""});
}

bool is_spoken_word(const ScribeWord& item) { return item.type && *item.type == "word"; }

void put_u32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void put_u16(std::string& out, size_t at, uint16_t v) {
  out[at] = static_cast<char>(v & 0xff);
  out[at + 1] = static_cast<char>(v >> 8);
}

std::string trimmed(std::string_view s) { return std::string(util::trim_white_space(s)); }

// Closes one group of items into at most one segment.
void push_segment(std::vector<meetings::TranscriptSegment>& out, const std::vector<const ScribeWord*>& group,
                  const std::optional<std::string>& label, double offset) {
  std::string joined;
  for (const auto* item : group) joined += item->text;
  std::string text = trimmed(joined);
  if (text.empty()) return;
  meetings::TranscriptSegment segment;
  segment.speaker = label;
  segment.text = std::move(text);
  segment.start_sec = offset;
  for (const auto* item : group) {
    if (item->start) {
      segment.start_sec = offset + *item->start;
      break;
    }
  }
  segment.end_sec = offset;
  for (auto it = group.rbegin(); it != group.rend(); ++it) {
    if ((*it)->end) {
      segment.end_sec = offset + *(*it)->end;
      break;
    }
  }
  std::vector<meetings::WordTiming> words;
  for (const auto* item : group) {
    if (!is_spoken_word(*item) || (!item->start && !item->end)) continue;
    words.push_back(meetings::WordTiming{trimmed(item->text), offset + item->start.value_or(0.0), offset + item->end.value_or(0.0),
                               item->speaker_id});
  }
  if (!words.empty()) segment.words = std::move(words);
  out.push_back(std::move(segment));
}

std::string http_failure(const http::Response& response) {
  return fmt::format("HTTP {}: {}", http::status_text(response.status), util::utf8_truncate(response.body, 300));
}

}  // namespace

std::expected<ScribeResponse, std::string> parse_scribe_response(std::string_view body) {
  JsonReader in(body);
  auto response = read_response(in);
  if (!response) return std::unexpected(response.error().text);
  if (auto end = in.finish(); !end) return std::unexpected(end.error().text);
  return std::move(*response);
}

// ---- errors ----

std::string ScribeError::code() const {
  switch (kind_) {
    case Kind::MissingApiKey: return "missing_api_key";
    case Kind::Unauthorized: return "unauthorized";
    case Kind::PaymentRequired: return "payment_required";
    case Kind::RateLimited: return "rate_limited";
    case Kind::Network: return "network";
    case Kind::Parse: return "parse";
    case Kind::Server: return "server";
  }
  return "server";
}

std::string ScribeError::message() const {
  switch (kind_) {
    case Kind::MissingApiKey: return "ELEVENLABS_API_KEY not set";
    case Kind::Unauthorized: return "unauthorized (401): " + message_;
    case Kind::PaymentRequired: return "payment required (402): " + message_;
    case Kind::RateLimited: return "rate limited (429): " + message_;
    case Kind::Network: return "HTTP error: " + message_;
    case Kind::Parse: return "parse error: " + message_;
    case Kind::Server: return "server error: " + message_;
  }
  return message_;
}

std::string ScribeError::user_message() const {
  switch (kind_) {
    case Kind::MissingApiKey:
      return "ElevenLabs API キーが設定されていません (設定 > API キー で登録してください)";
    case Kind::Unauthorized: return "ElevenLabs API キーが無効です (キーを確認して再設定してください)";
    case Kind::PaymentRequired: return "ElevenLabs のクレジットが不足しています (プランをご確認ください)";
    case Kind::RateLimited: return "ElevenLabs の利用上限に達しました (時間をおいて再試行してください)";
    case Kind::Network: return "文字起こしサーバーに接続できませんでした (ネットワークを確認してください)";
    case Kind::Parse:
    case Kind::Server: return "文字起こしに失敗しました (サーバーエラー)";
  }
  return "文字起こしに失敗しました (サーバーエラー)";
}

quil::ErrorKind error_kind(const ScribeError& error) {
  using Kind = ScribeError::Kind;
  switch (error.kind()) {
    case Kind::MissingApiKey: return quil::ErrorKind::NotConfigured;
    case Kind::Unauthorized: return quil::ErrorKind::KeyRefused;
    case Kind::PaymentRequired: return quil::ErrorKind::PaymentRequired;
    case Kind::RateLimited: return quil::ErrorKind::RateLimited;
    case Kind::Network: return quil::ErrorKind::Network;
    case Kind::Parse: return quil::ErrorKind::ServiceFailed;
    case Kind::Server: return error.status() != 0 ? http::status_kind(error.status()) : quil::ErrorKind::ServiceFailed;
  }
  return quil::ErrorKind::Other;
}

// ---- client ----

ScribeClient::ScribeClient(std::string api_key, http::Client http, std::expected<std::string, std::string> base_url)
    : api_key_(std::move(api_key)), http_(std::move(http)), base_url_(std::move(base_url)) {}


std::optional<std::string> elevenlabs_api_key(const security::KeyManager& keychain) {
  return security::service_key(&keychain, "elevenlabs_api_key");
}

std::optional<ScribeClient> ScribeClient::from_secret_store(const security::KeyManager& keychain) {
  auto found = elevenlabs_api_key(keychain);
  if (!found) return std::nullopt;
  return ScribeClient(std::move(*found), http::client(kScribeTimeoutSecs),
                      http::base_url(kElevenLabsBaseUrlVariable, kElevenLabsDefaultBaseUrl));
}

std::expected<ScribeResponse, ScribeError> ScribeClient::transcribe_pcm_i16(std::span<const int16_t> samples,
                                                                            uint32_t sample_rate,
                                                                            std::optional<uint32_t> speaker_hint,
                                                                            std::optional<std::string> language) const {
  return transcribe_wav_bytes(pcm_i16_to_wav(samples, sample_rate), speaker_hint, std::move(language));
}

std::expected<ScribeResponse, ScribeError> ScribeClient::transcribe_wav_bytes(
    std::string wav, std::optional<uint32_t> speaker_hint, std::optional<std::string> language) const {
  return send(http::FormPart{.name = "file", .data = std::move(wav), .filename = "audio.wav", .content_type = "audio/wav"},
              speaker_hint, std::move(language));
}

std::expected<ScribeResponse, ScribeError> ScribeClient::transcribe_wav_file(const std::filesystem::path& wav,
                                                                             std::optional<uint32_t> speaker_hint,
                                                                             std::optional<std::string> language) const {
  return send(http::FormPart{.name = "file", .file = wav, .filename = "audio.wav", .content_type = "audio/wav"},
              speaker_hint, std::move(language));
}

std::expected<http::Response, http::Error> ScribeClient::check_key() const {
  if (!base_url_) return std::unexpected(http::Error{http::ErrorKind::Transport, base_url_.error()});
  auto request = http::Request::get(*base_url_ + "/v1/user");
  request.header("xi-api-key", api_key_);
  return http_.send(request);
}

std::expected<ScribeResponse, ScribeError> ScribeClient::send(http::FormPart file, std::optional<uint32_t> speaker_hint,
                                                              std::optional<std::string> language) const {
  using Kind = ScribeError::Kind;
  if (!base_url_) return std::unexpected(ScribeError(Kind::Network, "send: " + base_url_.error()));
  std::vector<http::FormPart> parts;
  parts.push_back({.name = "model_id", .data = "scribe_v2"});
  parts.push_back({.name = "diarize", .data = "true"});
  parts.push_back(std::move(file));
  if (speaker_hint && *speaker_hint >= 2 && *speaker_hint <= 32) {
    parts.push_back({.name = "num_speakers", .data = std::to_string(*speaker_hint)});
  }
  if (language && !language->empty()) parts.push_back({.name = "language_code", .data = std::move(*language)});

  auto request = http::Request::post(*base_url_ + "/v1/speech-to-text");
  request.header("xi-api-key", api_key_).form(std::move(parts));
  auto response = http_.send(request);
  if (!response) return std::unexpected(ScribeError(Kind::Network, "send: " + response.error().message()));
  if (response->success()) {
    auto parsed = parse_scribe_response(response->body);
    if (!parsed) return std::unexpected(ScribeError(Kind::Parse, "json: " + parsed.error()));
    return std::move(*parsed);
  }
  switch (response->status) {
    case 401: return std::unexpected(ScribeError(Kind::Unauthorized, http_failure(*response)));
    case 402: return std::unexpected(ScribeError(Kind::PaymentRequired, http_failure(*response)));
    case 429: return std::unexpected(ScribeError(Kind::RateLimited, http_failure(*response)));
    default: return std::unexpected(ScribeError(Kind::Server, http_failure(*response), response->status));
  }
}

// ---- WAV and segments ----

std::string pcm_i16_to_wav(std::span<const int16_t> samples, uint32_t sample_rate) {
  const auto data_size = static_cast<uint32_t>(samples.size() * 2);
  std::string out(44 + samples.size() * 2, '\0');
  std::memcpy(out.data(), "RIFF", 4);
  put_u32(out, 4, 36 + data_size);
  std::memcpy(out.data() + 8, "WAVEfmt ", 8);
  put_u32(out, 16, 16);
  put_u16(out, 20, 1);
  put_u16(out, 22, 1);
  put_u32(out, 24, sample_rate);
  put_u32(out, 28, sample_rate * 2);
  put_u16(out, 32, 2);
  put_u16(out, 34, 16);
  std::memcpy(out.data() + 36, "data", 4);
  put_u32(out, 40, data_size);
  for (size_t i = 0; i < samples.size(); ++i) put_u16(out, 44 + 2 * i, static_cast<uint16_t>(samples[i]));
  return out;
}

std::string speaker_label(std::string_view speaker_id) {
  constexpr std::string_view prefix = "speaker_";
  if (speaker_id.starts_with(prefix)) {
    std::string_view digits = speaker_id.substr(prefix.size());
    if (digits.starts_with('+')) digits.remove_prefix(1);
    bool all_digits = !digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
    uint64_t n = 0;
    if (all_digits) {
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // N + 1 is formatted in 128 bits, so speaker_18446744073709551615 still reads as a number.
      if (ec == std::errc() && end == digits.data() + digits.size()) {
        return fmt::format("Speaker {}", static_cast<unsigned __int128>(n) + 1);
      }
    }
  }
  return std::string(speaker_id);
}

std::vector<meetings::TranscriptSegment> segments_from_words(const std::vector<ScribeWord>& items, std::string_view full_text,
                                                   double offset_sec, double end_sec) {
  std::vector<meetings::TranscriptSegment> out;
  bool labelled = std::ranges::any_of(items, [](const ScribeWord& w) { return is_spoken_word(w) && w.speaker_id; });
  if (!labelled) {
    if (full_text.empty()) return out;
    out.push_back(meetings::TranscriptSegment{std::nullopt, offset_sec, end_sec, std::string(full_text), std::nullopt});
    return out;
  }
  std::vector<const ScribeWord*> group;
  std::optional<std::string> current;
  for (const auto& item : items) {
    if (is_spoken_word(item)) {
      std::optional<std::string> label;
      if (item.speaker_id) label = speaker_label(*item.speaker_id);
      if (label != current) {
        if (!group.empty()) push_segment(out, group, current, offset_sec);
        group.clear();
        current = std::move(label);
      }
    }
    group.push_back(&item);
  }
  if (!group.empty()) push_segment(out, group, current, offset_sec);
  return out;
}

}  // namespace quil::asr
