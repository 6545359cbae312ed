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

// Writes output (0600, replaced) from input's first audio track. Errors:
// "GStreamer の起動に失敗しました: <reason>" when the framework or one of
// its elements cannot be set up; "音声変換に失敗しました: <reason>" when
// the file cannot be decoded or holds no sound (its output is removed).
// Blocks until done; safe from any thread, several at once.
std::expected<void, std::string> convert_to_wav(const std::filesystem::path& input,
                                                const std::filesystem::path& output);

// Whole seconds of a WAV file: its data chunk's sample count (all channels)
// over its sample rate (0 read as 1). Error: the reason ("not a WAV file",
// the system's text).
std::expected<uint32_t, std::string> wav_duration_sec(const std::filesystem::path& path);

}  // namespace quil::imports
