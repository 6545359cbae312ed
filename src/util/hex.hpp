// Hexadecimal digits for bytes and back: the one table every module uses
// (digests, random tokens, ids, percent-encoding). Pure functions, safe
// from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quil::util {

enum class HexCase { Lower, Upper };

// Two digits a byte, lower case unless asked: "\x00\xab" -> "00ab".
std::string hex_encode(std::span<const uint8_t> bytes, HexCase letters = HexCase::Lower);
std::string hex_encode(std::string_view bytes, HexCase letters = HexCase::Lower);

// The digit of value's low four bits as a character.
constexpr char hex_digit(unsigned value, HexCase letters = HexCase::Lower) {
  constexpr char kLower[] = "0123456789abcdef";
  constexpr char kUpper[] = "0123456789ABCDEF";
  return (letters == HexCase::Lower ? kLower : kUpper)[value & 0x0f];
}

// The value of one hexadecimal digit (either case); -1 for anything else.
int hex_digit_value(char c);

}  // namespace quil::util
