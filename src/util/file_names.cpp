#include "util/file_names.hpp"

#include "util/utf8.hpp"

namespace quil::util {

bool is_hidden_file_name_char(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x200e || c == 0x200f || c == 0x061c ||
         (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

std::string safe_file_name(std::string_view name) {
  const std::string text = utf8_sanitize(name);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    char32_t c = length == 1 ? lead : lead & (0xff >> (length + 1));
    for (size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    if (is_hidden_file_name_char(c)) {
      out += '_';
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

}  // namespace quil::util
