#include "util/hex.hpp"

namespace quil::util {

std::string hex_encode(std::span<const uint8_t> bytes, HexCase letters) {
  std::string out(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = hex_digit(bytes[i] >> 4, letters);
    out[2 * i + 1] = hex_digit(bytes[i], letters);
  }
  return out;
}

std::string hex_encode(std::string_view bytes, HexCase letters) {
  return hex_encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), letters);
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace quil::util
