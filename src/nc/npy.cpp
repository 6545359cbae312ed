#include "nc/npy.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "util/private_files.hpp"

namespace quil::nc {
namespace {

constexpr size_t kNpyMaxBytes = 16u << 20;
constexpr char kNpyMagic[] = "\x93NUMPY";

static_assert(std::endian::native == std::endian::little, "the .npy values are read in place as little-endian");

}  // namespace

void normalize_embedding(std::vector<float>& values) {
  float sum = 0;
  for (float v : values) sum += v * v;
  const float norm = std::max(std::sqrt(sum), 1e-8f);
  for (float& v : values) v /= norm;
}

std::expected<std::vector<float>, std::string> load_npy_f32(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return std::unexpected("reading .npy file: " + error.message());
  if (size > kNpyMaxBytes) return std::unexpected(fmt::format("reading .npy file: larger than {} bytes", kNpyMaxBytes));
  std::ifstream in(path, std::ios::binary);
  std::string bytes(size, '\0');
  if (!in || !in.read(bytes.data(), static_cast<std::streamsize>(size))) {
    return std::unexpected("reading .npy file: " + std::string(std::strerror(errno)));
  }
  if (bytes.size() <= 9 || bytes.compare(0, 6, kNpyMagic, 6) != 0) return std::unexpected(std::string("Not a valid .npy file"));
  const auto byte = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(bytes[i])); };
  uint64_t data_at = 0;
  if (byte(6) == 1) {
    data_at = 10 + (byte(8) | byte(9) << 8);
  } else {
    if (bytes.size() < 12) return std::unexpected(std::string("Not a valid .npy file: header runs past the end"));
    data_at = 12 + (byte(8) | byte(9) << 8 | byte(10) << 16 | byte(11) << 24);
  }
  if (data_at > bytes.size()) return std::unexpected(std::string("Not a valid .npy file: header runs past the end"));
  const size_t count = (bytes.size() - data_at) / 4;
  if (count == 0) return std::unexpected(std::string("Not a valid .npy file: no values"));
  std::vector<float> values(count);
  std::memcpy(values.data(), bytes.data() + data_at, count * 4);
  for (float v : values) {
    if (!std::isfinite(v)) return std::unexpected(std::string("Not a valid .npy file: a value is not finite"));
  }
  normalize_embedding(values);
  return values;
}

std::expected<void, std::string> save_npy_f32(const std::filesystem::path& path, std::span<const float> values) {
  std::string header = fmt::format("{{'descr': '<f4', 'fortran_order': False, 'shape': ({},), }}", values.size());
  const size_t padding = (64 - (header.size() + 11) % 64) % 64;
  header.append(padding, ' ');
  header.push_back('\n');
  std::string content(kNpyMagic, 6);
  content.push_back('\x01');
  content.push_back('\x00');
  content.push_back(static_cast<char>(header.size() & 0xff));
  content.push_back(static_cast<char>(header.size() >> 8));
  content += header;
  const size_t at = content.size();
  content.resize(at + values.size() * 4);
  std::memcpy(content.data() + at, values.data(), values.size() * 4);
  if (auto written = util::write_private_file(path, content); !written) {
    return std::unexpected("creating .npy file: " + written.error());
  }
  return {};
}

}  // namespace quil::nc
