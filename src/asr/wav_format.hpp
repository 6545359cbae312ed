// The header of a RIFF WAVE file: its format chunk and where its samples
// start. Reads no sample. Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace quil::asr {

struct WavFormat {
  uint16_t format_tag = 0;  // 1: integer PCM
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  uint16_t bits = 0;
  uint32_t data_bytes = 0;   // as the data chunk's header says
  uint64_t data_offset = 0;  // file offset of the first sample byte
};

// Walks the chunks up to "data". Errors: the system's text when the file
// cannot be opened, "not a RIFF WAVE file", "no data chunk", "format chunk
// too short", "data chunk before the format chunk".
std::expected<WavFormat, std::string> read_wav_format(const std::filesystem::path& wav);

}  // namespace quil::asr
