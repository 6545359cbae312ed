#include "util/percent_encoding.hpp"

namespace quil::util {

std::string percent_encode(std::string_view text, const PercentStyle& style) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (style.keep.contains(c)) {
      out.push_back(ch);
    } else if (c == ' ' && style.space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex_digit(c >> 4, style.letters));
      out.push_back(hex_digit(c, style.letters));
    }
  }
  return out;
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const int hi = c == '%' && i + 2 < text.size() ? hex_digit_value(text[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_digit_value(text[i + 2]) : -1;
    if (lo >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace quil::util
