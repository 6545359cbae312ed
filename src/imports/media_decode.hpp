// Decoding an audio or video file's sound into the recording format: a
// 16 kHz, mono, 16-bit little-endian PCM WAV. GStreamer in this process
// (filesrc ! decodebin ! audioconvert ! audioresample ! appsink), the path
// handed to the file source as a plain file name, never through a command
// line or a URI. Samples stream to the output as they are decoded, so
// memory stays flat whatever the file's length.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace quil::imports {

// The lowest sample rate the program records at; a file declaring less
// (a damaged or crafted header: 1 Hz turns 20 KB into hours) is refused.
inline constexpr uint32_t kMinInputRate = 8000;

// How much sound one file may become. A file's decoded sound is bounded by
// what the file really holds: no real recording format packs more than
// about a thousand output bytes (32,000 a second) into one byte of input,
// whatever its header claims.
struct ConvertLimits {
  uint64_t max_seconds = 24 * 3600;
  uint64_t max_bytes_per_input_byte = 1024;
};

// Writes output (0600, replaced) from input's first audio track. Errors:
// "GStreamer の起動に失敗しました: <reason>" when the framework or one of
// its elements cannot be set up; "音声変換に失敗しました: <reason>" when
// the file cannot be decoded or holds no sound, when its sample rate is
// under kMinInputRate ("the sample rate of 1 Hz is below 8000 Hz"), or when
// its sound outgrows the limits ("the sound is longer than 24 hours", "the
// sound decodes to more than 1024 bytes for each byte of the file"); the
// decoding stops there and the output is removed. Blocks until done; safe
// from any thread, several at once.
std::expected<void, std::string> convert_to_wav(const std::filesystem::path& input,
                                                const std::filesystem::path& output,
                                                const ConvertLimits& limits = {});

// Whole seconds of a WAV file: its data chunk's sample count (all channels)
// over its sample rate (0 read as 1). Error: the reason ("not a WAV file",
// the system's text).
std::expected<uint32_t, std::string> wav_duration_sec(const std::filesystem::path& path);

}  // namespace quil::imports
