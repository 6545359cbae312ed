#include "util/base64.hpp"

#include <fmt/format.h>

namespace quil::util {
namespace {

constexpr std::string_view kStandardSymbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafeSymbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int base64_symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

template <typename Out>
std::expected<Out, std::string> base64_decode_into(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(std::string("Invalid input length."));
  size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  if (pad > 2) return std::unexpected(std::string("Invalid padding"));
  const size_t data_end = text.size() - pad;
  Out out;
  out.reserve(text.size() / 4 * 3);
  uint32_t group = 0;
  int held = 0;
  for (size_t i = 0; i < data_end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const int value = base64_symbol_value(c);
    if (value < 0) return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", c, i));
    group = (group << 6) | static_cast<uint32_t>(value);
    if (++held == 4) {
      out.push_back(static_cast<typename Out::value_type>(group >> 16));
      out.push_back(static_cast<typename Out::value_type>((group >> 8) & 0xff));
      out.push_back(static_cast<typename Out::value_type>(group & 0xff));
      group = 0;
      held = 0;
    }
  }
  if (pad > 0) {
    // The padding leaves 2 (one "=") or 4 (two) bits of the last symbol unused;
    // they must be zero.
    const auto last = static_cast<unsigned char>(text[data_end - 1]);
    const uint32_t stray_bits = pad == 1 ? 0x03 : 0x0F;
    if ((static_cast<uint32_t>(base64_symbol_value(last)) & stray_bits) != 0) {
      return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", last, data_end - 1));
    }
    if (pad == 1) {
      group <<= 6;
      out.push_back(static_cast<typename Out::value_type>(group >> 16));
      out.push_back(static_cast<typename Out::value_type>((group >> 8) & 0xff));
    } else {
      group <<= 12;
      out.push_back(static_cast<typename Out::value_type>(group >> 16));
    }
  }
  return out;
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes, Base64Alphabet alphabet) {
  const std::string_view symbols = alphabet == Base64Alphabet::UrlSafe ? kUrlSafeSymbols : kStandardSymbols;
  const bool padded = alphabet == Base64Alphabet::Standard;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += symbols[(v >> 18) & 63];
    out += symbols[(v >> 12) & 63];
    out += symbols[(v >> 6) & 63];
    out += symbols[v & 63];
  }
  const size_t tail = bytes.size() - i;
  if (tail == 0) return out;
  const uint32_t v = (uint32_t{bytes[i]} << 16) | (tail == 2 ? uint32_t{bytes[i + 1]} << 8 : 0);
  out += symbols[(v >> 18) & 63];
  out += symbols[(v >> 12) & 63];
  if (tail == 2) out += symbols[(v >> 6) & 63];
  if (padded) out.append(3 - tail, '=');
  return out;
}

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet) {
  return base64_encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), alphabet);
}

std::expected<std::vector<uint8_t>, std::string> base64_decode(std::string_view text) {
  return base64_decode_into<std::vector<uint8_t>>(text);
}

std::expected<std::string, std::string> base64_decode_text(std::string_view text) {
  return base64_decode_into<std::string>(text);
}

}  // namespace quil::util
