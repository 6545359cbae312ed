// The files a stopped recording becomes, in the recordings folder, each
// named after the meeting id:
//   <id>.wav          the microphone and the aligned system sound summed,
//                     trailing silence trimmed; 16 kHz mono 16-bit PCM in a
//                     canonical 44-byte-header WAV
//   <id>.spkdom.json  speaker dominance per 250 ms window, when both the
//                     microphone and (after alignment) system sound exist:
//                     {"dominance":[...],"window_ms":250}, +1 only the
//                     microphone, -1 only the system sound
//   <id>.headtrim     while a voice-armed recording runs: how many leading
//                     system samples have no microphone counterpart (decimal
//                     text), so a recording rebuilt from its spools after a
//                     crash is aligned as its stop would have aligned it
//   <id>.mic.wav, <id>.system.wav   the raw tracks, only when the
//                     environment variable QUIL_DEBUG_SPLIT_AUDIO is set
// Files are created 0600 and folders 0700. Everything here works on
// SampleSources read block by block, so a four-hour recording is built
// without holding its tracks in memory.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "audio/track.hpp"

namespace quil::audio {

// Writes count samples of source (all when count is larger) as a WAV file:
// first a private temporary file beside it, synced, then renamed over
// path. Errors: "Failed to create directory for WAV: {}", "Failed to create
// WAV file {path}: {}", "Failed to write WAV sample: {}", "Failed to
// finalize WAV file: {}". Logs "WAV written: {path} ({n} samples)".
std::expected<void, std::string> write_wav(const std::filesystem::path& path, const SampleSource& source,
                                           uint64_t count = UINT64_MAX);
std::expected<void, std::string> write_wav(const std::filesystem::path& path, std::span<const int16_t> samples);

// Sample-wise sum, saturated to -32768..32767, as long as the longer track.
std::vector<int16_t> mix_with_microphone(std::span<const int16_t> mic, std::span<const int16_t> system);

// One value per window (the last one shorter), (m - s) / (m + s + 1e-6) of
// the two tracks' RMS levels, computed in double precision and kept as
// float. Empty when both tracks are.
std::vector<float> speaker_dominance_envelope(const SampleSource& mic, const SampleSource& system, uint32_t sample_rate,
                                              uint32_t window_ms);

// The sidecar's exact text: {"dominance":[v,...],"window_ms":W}, each v the
// shortest decimal that reads back as the same float.
std::string dominance_json(std::span<const float> dominance, uint32_t window_ms);

// How many samples of a mixed track to keep: two seconds past the last
// 100 ms window louder than -45 dBFS, never below eight seconds for a track
// of at least eight, and the whole track when less than three seconds would
// go or when no window is loud.
uint64_t trimmed_length(const SampleSource& mixed);

// Where a recording's speaker-dominance sidecar lies: beside it, its
// extension replaced (<id>.wav → <id>.spkdom.json). It goes with the
// recording.
std::filesystem::path dominance_sidecar_path(const std::filesystem::path& wav);

// The files a recording keeps while it runs, and until its recording file
// is saved: the microphone spool, the system spool, the head trim and the
// recording file being written (<id>.mic.spool, <id>.system.spool,
// <id>.headtrim, <id>.wav.partial in the recordings folder). They go with
// the meeting.
std::array<std::filesystem::path, 4> capture_files(const std::filesystem::path& dir, const std::string& meeting_id);

// Where a running recording keeps its head trim, beside its spools.
std::filesystem::path head_trim_path(const std::filesystem::path& dir, const std::string& meeting_id);
// Writes the head trim (0600, replacing the file); an error text.
std::expected<void, std::string> write_head_trim(const std::filesystem::path& path, uint64_t samples);
// The head trim kept at path; 0 when there is none or it does not read as a
// whole number.
uint64_t read_head_trim(const std::filesystem::path& path);
// Opens a file the capture left (a spool, the head trim) to read, only when
// it is a regular file reached without a link: a FIFO or device put in its
// place would hold the opener for good. The descriptor (the caller closes
// it), or -1.
int open_capture_file(const std::filesystem::path& path);

struct SavedRecording {
  std::filesystem::path wav;
  uint64_t samples = 0;  // written to the WAV
};

// Builds the files of one recording from its two tracks; the first
// head_trim system samples (sound from before the microphone track began)
// are left out. Sidecar and debug-track failures are logged and do not
// fail the save; a WAV failure answers write_wav's text.
std::expected<SavedRecording, std::string> save_recording(const std::filesystem::path& dir, const std::string& meeting_id,
                                                          const SampleSource& mic, const SampleSource& system,
                                                          uint64_t head_trim);

}  // namespace quil::audio
