#include "asr/wav_format.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace quil::asr {
namespace {

uint32_t wav_le32(const char* p) {
  return uint32_t(uint8_t(p[0])) | uint32_t(uint8_t(p[1])) << 8 | uint32_t(uint8_t(p[2])) << 16 |
         uint32_t(uint8_t(p[3])) << 24;
}
uint16_t wav_le16(const char* p) { return uint16_t(uint8_t(p[0]) | uint8_t(p[1]) << 8); }

}  // namespace

std::expected<WavFormat, std::string> read_wav_format(const std::filesystem::path& wav) {
  std::ifstream in(wav, std::ios::binary);
  if (!in) return std::unexpected(std::strerror(errno));
  std::array<char, 12> riff{};
  if (!in.read(riff.data(), riff.size()) || std::memcmp(riff.data(), "RIFF", 4) != 0 ||
      std::memcmp(riff.data() + 8, "WAVE", 4) != 0) {
    return std::unexpected("not a RIFF WAVE file");
  }
  WavFormat format;
  bool have_format = false;
  for (;;) {
    std::array<char, 8> head{};
    if (!in.read(head.data(), head.size())) return std::unexpected("no data chunk");
    uint32_t size = wav_le32(head.data() + 4);
    if (std::memcmp(head.data(), "fmt ", 4) == 0) {
      if (size < 16) return std::unexpected("format chunk too short");
      std::array<char, 16> fmt_chunk{};
      if (!in.read(fmt_chunk.data(), fmt_chunk.size())) return std::unexpected("format chunk too short");
      format.format_tag = wav_le16(fmt_chunk.data());
      format.channels = wav_le16(fmt_chunk.data() + 2);
      format.sample_rate = wav_le32(fmt_chunk.data() + 4);
      format.bits = wav_le16(fmt_chunk.data() + 14);
      have_format = true;
      in.seekg(size - 16 + (size & 1), std::ios::cur);
    } else if (std::memcmp(head.data(), "data", 4) == 0) {
      if (!have_format) return std::unexpected("data chunk before the format chunk");
      format.data_bytes = size;
      format.data_offset = static_cast<uint64_t>(in.tellg());
      return format;
    } else {
      in.seekg(static_cast<std::streamoff>(size) + (size & 1), std::ios::cur);
    }
  }
}

}  // namespace quil::asr
