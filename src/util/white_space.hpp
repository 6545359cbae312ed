// Unicode white space in UTF-8 text: the characters with the White_Space
// property (ASCII blanks and controls 9-13, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and the ideographic space
// U+3000). Invalid bytes are never white space.
#pragma once

#include <string_view>
#include <vector>

namespace quil::util {

// s without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view s);

// The non-empty runs of s between Unicode white space, in order; each is a
// view into s.
std::vector<std::string_view> split_white_space(std::string_view s);

// The pieces of a comma-separated list, each trimmed of Unicode white
// space, empty ones dropped; views into s. Only the ASCII comma separates:
// 、 and ， stay inside a piece.
std::vector<std::string_view> split_commas(std::string_view s);

}  // namespace quil::util
