#include "pipeline/transcription.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "asr/stitch.hpp"
#include "asr/wav_format.hpp"
#include "pipeline/live_session.hpp"
#include "pipeline/runtime.hpp"
#include "recordings/folders.hpp"
#include "util/log.hpp"
#include "util/white_space.hpp"

namespace quil::pipeline {
namespace {

auto transcription_log() { return util::logger("quil::pipeline"); }

constexpr const char* kLanguage = "ja";

bool is_transient(const asr::ScribeError& error) {
  using Kind = asr::ScribeError::Kind;
  return error.kind() == Kind::RateLimited || error.kind() == Kind::Network || error.kind() == Kind::Server;
}

// Every two bytes from the first, little-endian; an odd last byte dropped.
std::expected<std::vector<int16_t>, std::string> read_raw_pcm(const std::filesystem::path& path,
                                                              const std::filesystem::path& shown) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("Failed to read audio file {}: {}", shown.string(), std::strerror(errno)));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(fmt::format("Failed to read audio file {}: read error", shown.string()));
  std::vector<int16_t> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(uint8_t(bytes[2 * i]) | uint8_t(bytes[2 * i + 1]) << 8);
  }
  return samples;
}

std::optional<std::vector<int16_t>> read_pcm16_data(const std::filesystem::path& path, const asr::WavFormat& format) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  uint64_t file_size = static_cast<uint64_t>(in.tellg());
  uint64_t available = file_size > format.data_offset ? file_size - format.data_offset : 0;
  uint64_t bytes = std::min<uint64_t>(available, format.data_bytes);
  std::vector<int16_t> samples(bytes / 2);
  in.seekg(static_cast<std::streamoff>(format.data_offset));
  in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
  samples.resize(static_cast<size_t>(in.gcount()) / 2);
  return samples;
}

// True when the file holds exactly these samples as a 16 kHz mono 16-bit WAV.
bool is_plain_16k_mono(const std::filesystem::path& file, size_t sample_count) {
  if (file.empty()) return false;
  auto format = asr::read_wav_format(file);
  return format && format->format_tag == 1 && format->channels == 1 && format->sample_rate == kPipelineSampleRate &&
         format->bits == 16 && format->data_bytes / 2 == sample_count;
}

// read_wav_samples of the file at path, named shown in its texts.
std::expected<std::vector<int16_t>, std::string> read_samples_at(const std::filesystem::path& path,
                                                                 const std::filesystem::path& shown) {
  auto format = asr::read_wav_format(path);
  std::string why;
  if (!format) {
    why = format.error();
  } else if (format->format_tag != 1 || format->bits != 16) {
    why = fmt::format("unsupported sample format (tag {}, {} bits)", format->format_tag, format->bits);
  } else if (auto samples = read_pcm16_data(path, *format)) {
    transcription_log()->info("read_wav_samples: read {} samples from WAV file {}", samples->size(), shown.string());
    return std::move(*samples);
  } else {
    why = "cannot reopen the file";
  }
  transcription_log()->warn("Failed to parse WAV header for {}: {}. Falling back to raw PCM.", shown.string(), why);
  return read_raw_pcm(path, shown);
}

}  // namespace

std::expected<std::vector<int16_t>, std::string> read_wav_samples(const std::filesystem::path& path) {
  return read_samples_at(path, path);
}

std::expected<std::vector<int16_t>, std::string> read_recording_samples(const std::filesystem::path& data_dir,
                                                                        const std::filesystem::path& path) {
  auto fd = recordings::open_for_reading(recordings::RecordingFolders(data_dir), path);
  if (!fd) return std::unexpected(fmt::format("Failed to read audio file {}: {}", path.string(), fd.error().text()));
  // Read through the descriptor just checked, so what is read is the
  // regular file the opener vouched for, whatever the name means by now.
  auto samples = read_samples_at(fmt::format("/proc/self/fd/{}", *fd), path);
  ::close(*fd);
  return samples;
}

bool is_silent_audio(std::span<const int16_t> samples) {
  for (int16_t s : samples) {
    if (std::abs(static_cast<int>(s)) > kSilencePeak) return false;
  }
  return true;
}

std::vector<std::pair<size_t, size_t>> chunk_windows(size_t sample_count, ChunkPlan plan) {
  std::vector<std::pair<size_t, size_t>> windows;
  if (sample_count == 0) return windows;
  size_t step = plan.length > plan.overlap ? plan.length - plan.overlap : 1;
  for (size_t start = 0;;) {
    windows.emplace_back(start, std::min(start + plan.length, sample_count));
    size_t next = start + step;
    if (next + plan.overlap >= sample_count) break;
    start = next;
  }
  return windows;
}

std::expected<std::vector<meetings::TranscriptSegment>, asr::ScribeError> transcribe_scribe_dispatch(
    const asr::ScribeClient* client, std::span<const int16_t> samples, std::optional<uint32_t> hint,
    const std::function<void(std::chrono::milliseconds)>& sleep, ChunkPlan plan, const std::filesystem::path& whole_file) {
  if (client == nullptr) return std::unexpected(asr::ScribeError(asr::ScribeError::Kind::MissingApiKey));
  const double rate = kPipelineSampleRate;
  transcription_log()->info("scribe-dispatch: transcribing {} samples ({:.1f}s) in chunks of {} samples",
                            samples.size(), samples.size() / rate, plan.length);
  std::vector<asr::ChunkOutput> chunks;
  std::optional<asr::ScribeError> first_error;
  auto windows = chunk_windows(samples.size(), plan);
  const bool send_file = windows.size() == 1 && is_plain_16k_mono(whole_file, samples.size());
  for (size_t i = 0; i < windows.size(); ++i) {
    auto [start, end] = windows[i];
    auto piece = samples.subspan(start, end - start);
    asr::ChunkOutput out{.chunk_index = i, .offset_sec = start / rate, .end_sec = start / rate + piece.size() / rate};
    transcription_log()->info("scribe-dispatch: chunk {} ({:.1f}s+{:.1f}s, {} samples)", i, out.offset_sec,
                              piece.size() / rate, piece.size());
    for (int attempt = 0;;) {
      auto reply = send_file ? client->transcribe_wav_file(whole_file, hint, kLanguage)
                             : client->transcribe_pcm_i16(piece, kPipelineSampleRate, hint, kLanguage);
      if (reply) {
        out.text = std::string(util::trim_white_space(reply->text));
        bool diarized = false;
        for (const auto& w : reply->words) diarized = diarized || (w.type == "word" && w.speaker_id.has_value());
        transcription_log()->info("scribe-dispatch: chunk {} → {} words (diarized={}, empty_text={})", i,
                                  reply->words.size(), diarized, out.text.empty());
        out.words = std::move(reply->words);
        break;
      }
      if (is_transient(reply.error()) && attempt + 1 < kChunkAttempts) {
        ++attempt;
        transcription_log()->warn("scribe-dispatch: chunk {} transient error (attempt {}/{}): {} — retrying", i,
                                  attempt, kChunkAttempts, reply.error().message());
        sleep(std::chrono::milliseconds(500 * attempt));
        continue;
      }
      transcription_log()->warn("scribe-dispatch: chunk {} failed after retries: {} — skipping (partial transcript)",
                                i, reply.error().message());
      out.failed = true;
      if (!first_error) first_error = reply.error();
      break;
    }
    chunks.push_back(std::move(out));
  }
  bool any_ok = false;
  for (const auto& c : chunks) any_ok = any_ok || !c.failed;
  if (!any_ok && first_error) return std::unexpected(*first_error);
  return asr::stitch_chunks(chunks, plan.overlap / rate);  // 15 s
}

std::vector<meetings::TranscriptSegment> transcribe_via_whisper(const std::filesystem::path&, size_t sample_count) {
  transcription_log()->info("Whisper feature disabled — returning placeholder segment");
  return {meetings::TranscriptSegment{.speaker = std::nullopt,
                                 .start_sec = 0.0,
                                 .end_sec = static_cast<double>(sample_count) / kPipelineSampleRate,
                                 .text = kOnDevicePlaceholder}};
}

std::optional<uint32_t> speaker_hint(size_t attendee_names) {
  if (attendee_names < 2 || attendee_names > 32) return std::nullopt;
  return static_cast<uint32_t>(attendee_names);
}

namespace {

Transcription transcribe_with_scribe(const PipelineRuntime& runtime, const std::filesystem::path& audio_path,
                                     std::span<const int16_t> samples, std::optional<uint32_t> hint) {
  auto client = runtime.scribe();
  auto result = transcribe_scribe_dispatch(client ? &*client : nullptr, samples, hint, runtime.sleep, {}, audio_path);
  if (!result) {
    transcription_log()->warn("Scribe v2 ASR failed: {}. Falling back to Whisper", result.error().message());
    return {transcribe_via_whisper(runtime.model_dir, samples.size()),
            std::pair{result.error().code(), result.error().user_message()}, error_kind(result.error())};
  }
  if (result->empty()) {
    transcription_log()->warn("Scribe returned empty transcript, falling back to Whisper");
    return {transcribe_via_whisper(runtime.model_dir, samples.size()), std::nullopt};
  }
  transcription_log()->info("Scribe v2 ASR succeeded: {} segments", result->size());
  return {std::move(*result), std::nullopt};
}

// QUIL_ASR_MODE as it reads now; empty when unset.
std::string_view asr_mode_variable() {
  const char* mode = std::getenv("QUIL_ASR_MODE");
  return mode != nullptr ? mode : "";
}

// The file recogniser with the recording's file.
std::expected<std::vector<meetings::TranscriptSegment>, std::string> transcribe_soniox_file(
    const PipelineRuntime& runtime, const std::string& meeting_id, const std::filesystem::path& audio_path,
    std::string_view mode) {
  transcription_log()->info("QUIL_ASR_MODE={:?} (default=async) — using async-v4 HTTP path", mode);
  auto client = runtime.soniox();
  if (!client) return std::unexpected("Soniox async client init failed: " + client.error());
  auto segments = client->transcribe_file(audio_path, meeting_id);
  if (!segments) return std::unexpected("Soniox async transcribe failed: " + segments.error().message());
  return std::move(*segments);
}

Transcription transcribe_with_soniox(const PipelineRuntime& runtime, const std::string& meeting_id,
                                     const std::filesystem::path& audio_path, std::span<const int16_t> samples) {
  // Read again: the live-session path is chosen here.
  const std::string_view mode = asr_mode_variable();
  std::expected<std::vector<meetings::TranscriptSegment>, std::string> result;
  if (mode == "streaming") {
    transcription_log()->info("QUIL_ASR_MODE=streaming — using legacy WebSocket path");
    result = transcribe_via_soniox(runtime, samples, meeting_id);
  } else {
    result = transcribe_soniox_file(runtime, meeting_id, audio_path, mode);
  }
  if (!result) {
    transcription_log()->warn("Soniox cloud ASR failed: {}. Falling back to Whisper", result.error());
  } else if (result->empty()) {
    transcription_log()->warn("Soniox returned empty transcript, falling back to Whisper");
  } else {
    transcription_log()->info("Soniox cloud ASR succeeded: {} segments", result->size());
    return {std::move(*result), std::nullopt};
  }
  return {transcribe_via_whisper(runtime.model_dir, samples.size()), std::nullopt};
}

}  // namespace

Transcription transcribe_recording(const PipelineRuntime& runtime, const std::string& asr_mode,
                                   const std::string& meeting_id, const std::filesystem::path& audio_path,
                                   std::span<const int16_t> samples, std::optional<uint32_t> hint) {
  const std::string_view env_mode = asr_mode_variable();
  if (asr_mode == "ondevice") {
    transcription_log()->info("ASR mode: ondevice — using Kotoba-Whisper");
    return {transcribe_via_whisper(runtime.model_dir, samples.size()), std::nullopt};
  }
  // "streaming" picks the realtime service's replay; it too starts here.
  if (env_mode == "soniox" || env_mode == "streaming") {
    transcription_log()->info("ASR mode: {} (QUIL_ASR_MODE={} legacy) — trying Soniox cloud ASR", asr_mode, env_mode);
    return transcribe_with_soniox(runtime, meeting_id, audio_path, samples);
  }
  transcription_log()->info("ASR mode: {} — using ElevenLabs Scribe v2 (default)", asr_mode);
  return transcribe_with_scribe(runtime, audio_path, samples, hint);
}

}  // namespace quil::pipeline
