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

// The text after "'<key>':" and any blanks, or npos.
size_t npy_value_at(std::string_view header, std::string_view key) {
  const std::string quoted = fmt::format("'{}':", key);
  size_t at = header.find(quoted);
  if (at == std::string_view::npos) return at;
  at += quoted.size();
  while (at < header.size() && header[at] == ' ') ++at;
  return at;
}

// The header's element count when it describes what this reader takes: one
// vector ('shape': (N,)) of little-endian 32-bit floats ('descr': '<f4').
// Anything else (doubles, big-endian values, a matrix) would be read as
// numbers it does not hold.
std::expected<uint64_t, std::string> npy_vector_length(std::string_view header) {
  const size_t descr = npy_value_at(header, "descr");
  if (descr == std::string_view::npos || header.substr(descr, 5) != "'<f4'") {
    return std::unexpected(std::string("Not a valid .npy file: values are not little-endian 32-bit floats"));
  }
  const std::string no_vector = "Not a valid .npy file: the shape is not one vector";
  size_t at = npy_value_at(header, "shape");
  if (at == std::string_view::npos || at >= header.size() || header[at] != '(') return std::unexpected(no_vector);
  ++at;
  uint64_t count = 0;
  const size_t digits_at = at;
  while (at < header.size() && header[at] >= '0' && header[at] <= '9' && at - digits_at < 10) {
    count = count * 10 + static_cast<uint64_t>(header[at] - '0');
    ++at;
  }
  if (at == digits_at || at + 1 >= header.size() || header[at] != ',') return std::unexpected(no_vector);
  ++at;
  while (at < header.size() && header[at] == ' ') ++at;
  if (at >= header.size() || header[at] != ')') return std::unexpected(no_vector);
  return count;
}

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
  const size_t header_at = byte(6) == 1 ? 10 : 12;
  auto length = npy_vector_length(std::string_view(bytes).substr(header_at, data_at - header_at));
  if (!length) return std::unexpected(length.error());
  if (*length == 0) return std::unexpected(std::string("Not a valid .npy file: no values"));
  if (*length > (bytes.size() - data_at) / 4) {
    return std::unexpected(std::string("Not a valid .npy file: fewer values than its shape holds"));
  }
  const size_t count = static_cast<size_t>(*length);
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
