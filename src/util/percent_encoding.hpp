// Percent-encoding (RFC 3986 section 2.1) for every address and form body
// the program writes, and its reverse. The caller says which bytes stay as
// they are; every other byte becomes "%" and two hexadecimal digits. Pure
// functions and constant values, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/hex.hpp"

namespace quil::util {

// A set of byte values, built at compile time or from a list of characters.
class ByteSet {
 public:
  constexpr ByteSet() = default;
  // The bytes of chars.
  constexpr explicit ByteSet(std::string_view chars) {
    for (char c : chars) add(static_cast<unsigned char>(c));
  }
  // first..last, both included.
  static constexpr ByteSet range(unsigned char first, unsigned char last) {
    ByteSet set;
    for (unsigned c = first; c <= last; ++c) set.add(static_cast<unsigned char>(c));
    return set;
  }
  constexpr bool contains(unsigned char c) const { return (bits_[c >> 6] >> (c & 63)) & 1; }
  constexpr ByteSet operator|(const ByteSet& other) const {
    ByteSet set;
    for (int i = 0; i < 4; ++i) set.bits_[i] = bits_[i] | other.bits_[i];
    return set;
  }
  constexpr ByteSet operator-(const ByteSet& other) const {
    ByteSet set;
    for (int i = 0; i < 4; ++i) set.bits_[i] = bits_[i] & ~other.bits_[i];
    return set;
  }

 private:
  constexpr void add(unsigned char c) { bits_[c >> 6] |= uint64_t{1} << (c & 63); }
  uint64_t bits_[4] = {};
};

// ASCII letters and digits.
inline constexpr ByteSet kAsciiAlphanumeric =
    ByteSet::range('A', 'Z') | ByteSet::range('a', 'z') | ByteSet::range('0', '9');
// RFC 3986's unreserved characters: letters, digits and "-", ".", "_", "~".
inline constexpr ByteSet kUnreserved = kAsciiAlphanumeric | ByteSet("-._~");

struct PercentStyle {
  ByteSet keep = kUnreserved;         // bytes written as they are
  bool space_as_plus = false;         // a space (when not kept) as "+" rather than "%20"
  HexCase letters = HexCase::Upper;  // the case of the two digits
};

// text with every byte outside style.keep as "%XX": with the default style,
// a URL's query value or path segment ("a b/日" -> "a%20b%2F%E6%97%A5").
std::string percent_encode(std::string_view text, const PercentStyle& style = {});

// "%" and two hexadecimal digits (either case) become that byte; anything
// else, a "%" without two digits included, stays. With plus_as_space a
// "+" becomes a space (form bodies and query strings); "%2B" stays a "+".
// The bytes are returned as they decode, valid UTF-8 or not.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

}  // namespace quil::util
