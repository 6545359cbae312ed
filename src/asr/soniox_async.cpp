#include "asr/soniox_async.hpp"

#include <fmt/chrono.h>

#include <array>
#include <cmath>
#include <cstring>
#include <fstream>

#include "asr/reply_numbers.hpp"
#include "asr/soniox.hpp"
#include "asr/wav_format.hpp"
#include "http/base_url.hpp"
#include "http/shared_clients.hpp"
#include "http/status.hpp"
#include "security/key_manager.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace quil::asr {
namespace {

using Kind = AsyncError::Kind;
using std::chrono::milliseconds;

auto soniox_async_log() { return util::logger("quil::asr::soniox_async"); }

AsyncError error(Kind kind, std::string text) { return AsyncError{kind, std::move(text), 0}; }

milliseconds since(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point now) {
  return std::chrono::duration_cast<milliseconds>(now - from);
}

// Error texts quote a service's answer only this far: they reach the log
// and the user, and a broken service may answer with megabytes.
constexpr size_t kQuotedChars = 300;

std::string refused(std::string_view step, const http::Response& response) {
  return fmt::format("{} failed: HTTP {} body={}", step, http::status_text(response.status),
                     util::utf8_truncate(response.body, kQuotedChars));
}

// The "id" text of a JSON answer; Parse errors otherwise.
std::expected<std::string, AsyncError> id_of(std::string_view step, const std::string& body) {
  auto value = util::parse_json(body);
  if (!value) return std::unexpected(error(Kind::Parse, value.error()));
  auto it = value->is_object() ? value->find("id") : value->end();
  if (!value->is_object() || it == value->end() || !it->is_string()) {
    return std::unexpected(error(
        Kind::Parse, fmt::format("{}: missing id in {}", step, util::utf8_truncate(compact_json(*value), kQuotedChars))));
  }
  return it->get<std::string>();
}

}  // namespace

std::string AsyncError::message() const {
  switch (kind) {
    case Kind::MissingKey: return "SONIOX_API_KEY not available (env or Keychain)";
    case Kind::Http: return "HTTP error: " + detail;
    case Kind::Api: return "Soniox API error: " + detail;
    case Kind::Timeout: return fmt::format("Soniox async job timed out after {}s", seconds);
    case Kind::Parse: return "Parse error: " + detail;
    case Kind::Io: return "I/O error: " + detail;
  }
  return detail;
}

std::expected<std::vector<TokenRaw>, std::string> parse_transcript_tokens(std::string_view body) {
  using util::assign;
  using util::JsonField;
  using util::JsonReader;
  static const std::array<JsonField<TokenRaw>, 5> token_fields = {{
      {"text", "", true, util::read_member<&TokenRaw::text>},
      {"start_ms", "", false, [](JsonReader& r, TokenRaw& t) { return assign(t.start_ms, read_optional_u64(r)); }},
      {"end_ms", "", false, [](JsonReader& r, TokenRaw& t) { return assign(t.end_ms, read_optional_u64(r)); }},
      {"speaker", "", false, util::read_member<&TokenRaw::speaker>},
      {"is_final", "", false, util::read_member<&TokenRaw::is_final>},
  }};
  using Tokens = std::optional<std::vector<TokenRaw>>;
  static const std::array<JsonField<Tokens>, 1> fields = {{
      {"tokens", "", false,
       [](JsonReader& r, Tokens& tokens) -> util::JsonRead<void> {
         auto null = r.take_null();
         if (!null) return std::unexpected(null.error());
         if (*null) return {};
         return assign(tokens, util::read_list<TokenRaw>(r, [](JsonReader& in) {
                         return util::read_record(in, token_fields, util::JsonRecordForm{"struct TokenRaw", ""});
                       }));
       }},
  }};
  JsonReader in(body);
  auto read = util::read_record(in, fields, util::JsonRecordForm{"struct TranscriptResponse", ""});
  if (!read) return std::unexpected(read.error().text);
  if (auto end = in.finish(); !end) return std::unexpected(end.error().text);
  return read->value_or(std::vector<TokenRaw>{});
}

std::expected<double, AsyncError> read_wav_duration(const std::filesystem::path& wav) {
  auto format = read_wav_format(wav);
  if (!format) return std::unexpected(error(Kind::Io, fmt::format("wav open {}: {}", wav.string(), format.error())));
  if (format->sample_rate == 0) {
    return std::unexpected(error(Kind::Io, fmt::format("invalid sample_rate={}", format->sample_rate)));
  }
  if (format->channels == 0) return std::unexpected(error(Kind::Io, "invalid channels=0"));
  uint32_t bytes_per_sample = std::max<uint32_t>(1, (format->bits + 7) / 8);
  uint32_t samples = format->data_bytes / bytes_per_sample;
  uint32_t frames = samples / format->channels;
  return static_cast<double>(frames) / static_cast<double>(format->sample_rate);
}

uint64_t job_time_limit(double duration_sec) {
  double limit = std::floor(duration_sec * 0.5 + 180.0);
  uint64_t whole = 0;
  if (limit >= 18446744073709551615.0) {
    whole = UINT64_MAX;
  } else if (limit > 0) {  // negative and NaN give 0
    whole = static_cast<uint64_t>(limit);
  }
  return std::max<uint64_t>(180, whole);
}

std::vector<meetings::TranscriptSegment> tokens_to_segments(std::vector<TokenRaw> tokens, double duration_sec) {
  std::vector<meetings::TranscriptSegment> out;
  if (tokens.empty()) return out;
  auto seconds = [](uint64_t ms) { return static_cast<double>(ms) / 1000.0; };
  if (std::ranges::none_of(tokens, [](const TokenRaw& t) { return t.start_ms.has_value(); })) {
    std::string text;
    for (const auto& t : tokens) text += t.text;
    out.push_back(meetings::TranscriptSegment{std::nullopt, 0.0, duration_sec, std::move(text), std::nullopt});
    return out;
  }
  uint64_t seg_start = tokens.front().start_ms.value_or(0);
  uint64_t last_end = seg_start;
  std::optional<std::string> current = tokens.front().speaker;
  std::string buffer;
  auto flush = [&] {
    std::optional<std::string> label;
    if (current) label = fmt::format("Speaker {}", *current);
    out.push_back(meetings::TranscriptSegment{std::move(label), seconds(seg_start), seconds(last_end), std::move(buffer), std::nullopt});
    buffer.clear();
  };
  for (auto& token : tokens) {
    uint64_t start = token.start_ms.value_or(last_end);
    uint64_t end = token.end_ms.value_or(start);
    uint64_t gap = start > last_end ? start - last_end : 0;
    if (!buffer.empty() && (token.speaker != current || gap >= 2000)) {
      flush();
      current = token.speaker;
      seg_start = start;
    }
    buffer += token.text;
    last_end = std::max(last_end, end);
  }
  if (!buffer.empty()) flush();
  return out;
}

// ---- client ----

SonioxAsyncClient::SonioxAsyncClient(std::string api_key, http::Client http,
                                     std::expected<std::string, std::string> base_url, PollClock clock)
    : api_key_(std::move(api_key)), http_(std::move(http)), base_url_(std::move(base_url)), clock_(std::move(clock)) {}

std::expected<SonioxAsyncClient, AsyncError> SonioxAsyncClient::from_keychain_or_env(
    const security::KeyManager& keychain, PollClock clock) {
  auto found = soniox_api_key(keychain);
  if (!found) return std::unexpected(AsyncError{Kind::MissingKey, {}, 0});
  return SonioxAsyncClient(std::move(*found), http::client(kSonioxTimeoutSecs),
                           http::base_url(kSonioxBaseUrlVariable, kSonioxDefaultBaseUrl), std::move(clock));
}

http::Request SonioxAsyncClient::request(std::string method, const std::string& path) const {
  http::Request r;
  r.method = std::move(method);
  r.url = *base_url_ + path;
  r.header("Authorization", "Bearer " + api_key_);
  return r;
}

std::expected<http::Response, http::Error> SonioxAsyncClient::check_key() const {
  if (!base_url_) return std::unexpected(http::Error{http::ErrorKind::Transport, base_url_.error()});
  return http_.send(request("GET", "/v1/models"));
}

std::expected<std::vector<meetings::TranscriptSegment>, AsyncError> SonioxAsyncClient::transcribe_file(
    const std::filesystem::path& wav, std::string_view meeting_id) const {
  const auto start = clock_.now();
  auto duration = read_wav_duration(wav);
  if (!duration) return std::unexpected(duration.error());
  const uint64_t timeout_sec = job_time_limit(*duration);
  soniox_async_log()->info("soniox-async: transcribe_file start (meeting={}, duration={:.0f}s, timeout={})",
              util::escape_for_log(meeting_id), *duration, timeout_sec);
  if (!base_url_) return std::unexpected(error(Kind::Http, base_url_.error()));

  auto file_id = upload(wav, start);
  if (!file_id) return std::unexpected(file_id.error());
  auto job_id = create_job(*file_id);
  if (!job_id) {
    remove("/v1/files/" + *file_id, "file");
    return std::unexpected(job_id.error());
  }
  std::expected<std::vector<TokenRaw>, AsyncError> tokens = std::unexpected(AsyncError{});
  if (auto done = wait_completion(*job_id, timeout_sec, start); !done) {
    tokens = std::unexpected(done.error());
  } else {
    tokens = fetch_transcript(*job_id, start);
  }
  // The transcript has been read (or never will be): leave nothing of the
  // user's audio on the service.
  remove("/v1/transcriptions/" + *job_id, "transcription");
  remove("/v1/files/" + *file_id, "file");
  if (!tokens) return std::unexpected(tokens.error());

  auto segments = tokens_to_segments(std::move(*tokens), *duration);
  soniox_async_log()->info("soniox-async: produced {} segments (total_elapsed={})", segments.size(), since(start, clock_.now()));
  return segments;
}

std::expected<std::string, AsyncError> SonioxAsyncClient::upload(const std::filesystem::path& wav, Instant start) const {
  // The file is streamed from disk while sending; check first that it reads.
  if (std::ifstream probe(wav, std::ios::binary); !probe) {
    return std::unexpected(error(Kind::Io, fmt::format("read {}: {}", wav.string(), std::strerror(errno))));
  }
  std::string name = wav.has_filename() ? util::utf8_sanitize(wav.filename().string()) : "audio.wav";
  auto r = request("POST", "/v1/files");
  r.form({http::FormPart{.name = "file", .file = wav, .filename = name, .content_type = "audio/wav"}});
  auto response = http_.send(r);
  if (!response) return std::unexpected(error(Kind::Http, response.error().message()));
  if (!response->success()) return std::unexpected(error(Kind::Api, refused("upload", *response)));
  auto id = id_of("upload", response->body);
  if (!id) return id;
  soniox_async_log()->info("soniox-async: uploaded file_id={} (elapsed={})", util::escape_for_log(*id), since(start, clock_.now()));
  return id;
}

std::expected<std::string, AsyncError> SonioxAsyncClient::create_job(const std::string& file_id) const {
  OrderedJson body = {{"enable_speaker_diarization", true},
                      {"file_id", file_id},
                      {"language_hints", {"ja", "en"}},
                      {"model", "stt-async-v4"}};
  auto r = request("POST", "/v1/transcriptions");
  r.json(body);
  auto response = http_.send(r);
  if (!response) return std::unexpected(error(Kind::Http, response.error().message()));
  if (!response->success()) return std::unexpected(error(Kind::Api, refused("create_job", *response)));
  auto id = id_of("create_job", response->body);
  if (!id) return id;
  soniox_async_log()->info("soniox-async: job created tid={}", util::escape_for_log(*id));
  return id;
}

std::expected<void, AsyncError> SonioxAsyncClient::wait_completion(const std::string& id, uint64_t timeout_sec,
                                                                   Instant start) const {
  const auto poll_start = clock_.now();
  auto last_log = poll_start;
  for (;;) {
    auto polled = since(poll_start, clock_.now());
    if (polled > std::chrono::seconds(timeout_sec)) {
      return std::unexpected(
          AsyncError{Kind::Timeout, {}, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(polled).count())});
    }
    auto response = http_.send(request("GET", "/v1/transcriptions/" + id));
    if (!response) return std::unexpected(error(Kind::Http, response.error().message()));
    auto job = util::parse_json(response->body);
    if (!job) return std::unexpected(error(Kind::Parse, job.error()));
    std::string status;
    if (job->is_object()) {
      auto it = job->find("status");
      if (it != job->end() && it->is_string()) status = it->get<std::string>();
    }
    if (status == "completed") break;
    if (status == "error") return std::unexpected(error(Kind::Api, "job error: " + util::utf8_truncate(compact_json(*job), kQuotedChars)));
    auto now = clock_.now();
    if (now - last_log > std::chrono::seconds(5)) {
      soniox_async_log()->info("soniox-async: job {} status={}, poll_elapsed={}, total_elapsed={}", util::escape_for_log(id),
                  util::escape_for_log(status), since(poll_start, now), since(start, now));
      last_log = now;
    }
    clock_.sleep(kSonioxPollInterval);
  }
  soniox_async_log()->info("soniox-async: job completed (elapsed={})", since(start, clock_.now()));
  return {};
}

std::expected<std::vector<TokenRaw>, AsyncError> SonioxAsyncClient::fetch_transcript(const std::string& id,
                                                                                     Instant start) const {
  auto response = http_.send(request("GET", "/v1/transcriptions/" + id + "/transcript"));
  if (!response) return std::unexpected(error(Kind::Http, response.error().message()));
  if (!response->success()) return std::unexpected(error(Kind::Api, refused("fetch_transcript", *response)));
  auto tokens = parse_transcript_tokens(response->body);
  if (!tokens) return std::unexpected(error(Kind::Parse, tokens.error()));
  soniox_async_log()->info("soniox-async: fetched {} tokens (elapsed={})", tokens->size(), since(start, clock_.now()));
  return std::move(*tokens);
}

void SonioxAsyncClient::remove(const std::string& path, std::string_view what) const {
  auto response = http_.send(request("DELETE", path));
  if (!response) {
    soniox_async_log()->warn("soniox-async: delete {} failed: {}", what, util::escape_for_log(response.error().message()));
  } else if (!response->success()) {
    soniox_async_log()->warn("soniox-async: delete {} failed: HTTP {}", what, http::status_text(response->status));
  }
}

}  // namespace quil::asr
