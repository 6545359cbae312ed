#include "util/white_space.hpp"

namespace quil::util {
namespace {

// Byte length of the white-space character starting at s[i], or 0 when the
// character there is something else. Every multi-byte white-space character
// starts with a lead byte, so a match never begins inside another character.
size_t white_space_at(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  unsigned c = byte(i);
  if (c == 0x20 || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2) return byte(i + 1) == 0x85 || byte(i + 1) == 0xA0 ? 2 : 0;
  if (c == 0xE1) return byte(i + 1) == 0x9A && byte(i + 2) == 0x80 ? 3 : 0;  // U+1680
  if (c == 0xE3) return byte(i + 1) == 0x80 && byte(i + 2) == 0x80 ? 3 : 0;  // U+3000
  if (c != 0xE2) return 0;
  unsigned b1 = byte(i + 1), b2 = byte(i + 2);
  if (b1 == 0x80) {
    bool hit = (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF;
    return hit ? 3 : 0;
  }
  return b1 == 0x81 && b2 == 0x9F ? 3 : 0;  // U+205F
}

// Start of the next non-white-space character at or after i.
size_t skip_white_space(std::string_view s, size_t i) {
  while (i < s.size()) {
    size_t n = white_space_at(s, i);
    if (n == 0) break;
    i += n;
  }
  return i;
}

// End of the run of other characters starting at i.
size_t skip_word(std::string_view s, size_t i) {
  while (i < s.size() && white_space_at(s, i) == 0) ++i;
  return i;
}

// Start of the white-space character that ends at end, or end when the
// character before it is something else. Such a character begins at ASCII
// or at a lead byte, never at a continuation byte, so the start is unique.
size_t white_space_before(std::string_view s, size_t end) {
  for (size_t n = 1; n <= 3 && n <= end; ++n) {
    if (white_space_at(s, end - n) == n) return end - n;
  }
  return end;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  const size_t begin = skip_white_space(s, 0);
  size_t end = s.size();
  while (end > begin) {
    const size_t start = white_space_before(s, end);
    if (start == end) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> words;
  for (size_t i = skip_white_space(s, 0); i < s.size();) {
    size_t end = skip_word(s, i);
    words.push_back(s.substr(i, end - i));
    i = skip_white_space(s, end);
  }
  return words;
}

std::vector<std::string_view> split_commas(std::string_view s) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string_view::npos) comma = s.size();
    const std::string_view piece = trim_white_space(s.substr(start, comma - start));
    if (!piece.empty()) pieces.push_back(piece);
    start = comma + 1;
  }
  return pieces;
}

}  // namespace quil::util
