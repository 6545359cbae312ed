// The audio check and transcription stage of a pipeline run: the
// recording's samples, the silence check, the one-hour chunks of the batch
// recogniser with their retries, the file recogniser, and the on-device
// placeholder. Functions here are thread-safe; the clients block the
// calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "asr/scribe.hpp"
#include "meetings/transcript.hpp"

namespace quil::pipeline {

struct PipelineRuntime;

inline constexpr uint32_t kPipelineSampleRate = 16000;
// A recording is usable only when some sample's magnitude exceeds this.
inline constexpr int kSilencePeak = 29;
inline constexpr int kChunkAttempts = 5;

// Chunk length and overlap of the batch recogniser, in samples.
struct ChunkPlan {
  size_t length = 57'600'000;  // 3,600 s
  size_t overlap = 240'000;    // 15 s
};

// The recording's 16-bit samples (channels interleaved as stored). A file
// whose WAV header cannot be read is taken as raw little-endian 16-bit PCM
// from its first byte. Error: "Failed to read audio file {}: {}".
std::expected<std::vector<int16_t>, std::string> read_wav_samples(const std::filesystem::path& path);

// read_wav_samples of a recording opened through the recordings folders'
// checked opener (recordings::open_for_reading): only a regular file inside
// the folders of data_dir, opened without waiting, so a FIFO or device put
// there is refused instead of holding the run forever. Error: "Failed to
// read audio file {}: {}" with the opener's reason ("not a regular file",
// "outside the recordings folders", ...) or read_wav_samples' texts.
std::expected<std::vector<int16_t>, std::string> read_recording_samples(const std::filesystem::path& data_dir,
                                                                        const std::filesystem::path& path);

// True when there is no sample or no magnitude above kSilencePeak.
bool is_silent_audio(std::span<const int16_t> samples);

// [start, end) sample windows: each plan.length long (the last may be
// shorter), consecutive ones overlapping by plan.overlap; none for no samples.
std::vector<std::pair<size_t, size_t>> chunk_windows(size_t sample_count, ChunkPlan plan = {});

// The batch recogniser over the chunks: each chunk tried up to
// kChunkAttempts times while it fails with rate_limited, network or server
// (waiting attempt x 500 ms in between), a chunk that still fails left out,
// the rest stitched with a 15 s overlap. No client: missing_api_key. Every
// chunk failed: the first chunk's error. A recording of one chunk whose
// file (whole_file) is a 16 kHz mono 16-bit WAV is sent from the file,
// so its samples are not copied into a second WAV in memory.
std::expected<std::vector<meetings::TranscriptSegment>, asr::ScribeError> transcribe_scribe_dispatch(
    const asr::ScribeClient* client, std::span<const int16_t> samples, std::optional<uint32_t> speaker_hint,
    const std::function<void(std::chrono::milliseconds)>& sleep, ChunkPlan plan = {},
    const std::filesystem::path& whole_file = {});

// The on-device recogniser is switched off: one unlabelled placeholder
// segment from 0 to sample_count / 16,000 s.
inline constexpr const char* kOnDevicePlaceholder = "(オンデバイスASRは無効です — クラウドASRを使用してください)";
std::vector<meetings::TranscriptSegment> transcribe_via_whisper(const std::filesystem::path& model_dir, size_t sample_count);

// A speaker count of 2 to 32 attendees, else none.
std::optional<uint32_t> speaker_hint(size_t attendee_names);

// What the stage hands on: never an empty list, and the default
// recogniser's failure (code, Japanese message) when it failed as a whole.
struct Transcription {
  std::vector<meetings::TranscriptSegment> segments;
  std::optional<std::pair<std::string, std::string>> asr_failure;
  // What kind of failure that was (a refused key, no answer, ...).
  ErrorKind asr_failure_kind = ErrorKind::Other;
};

// Chooses the recogniser and transcribes: the preference default_asr_mode
// "ondevice" gives the placeholder; QUIL_ASR_MODE "soniox" the file
// recogniser and "streaming" the realtime one (pipeline/live_session.hpp);
// anything else the batch recogniser. Never fails: a failed or empty cloud
// result gives the placeholder.
Transcription transcribe_recording(const PipelineRuntime& runtime, const std::string& asr_mode,
                                   const std::string& meeting_id, const std::filesystem::path& audio_path,
                                   std::span<const int16_t> samples, std::optional<uint32_t> hint);

}  // namespace quil::pipeline
