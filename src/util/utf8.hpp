// Small UTF-8 helpers. Strings are UTF-8 bytes everywhere in the program;
// these count and cut by code point so Japanese text is never split mid-character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quil::util {

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Number of code points. Invalid bytes count one each.
size_t utf8_length(std::string_view s);

// Bytes of the character starting at s[i] (i < s.size()): the length of its
// well-formed sequence, or 1 for a byte that starts none (as utf8_length
// counts it).
size_t utf8_char_size(std::string_view s, size_t i);

// The first max_chars code points of s (all of s when it is shorter).
std::string utf8_truncate(std::string_view s, size_t max_chars);

// s with every invalid byte sequence replaced by U+FFFD, so outside text can
// be stored and sent as JSON safely.
std::string utf8_sanitize(std::string_view s);

// Appends the UTF-8 bytes of one code point (at most U+10FFFF; the caller
// keeps surrogates out).
void append_utf8(std::string& out, char32_t cp);

// ASCII letters lower-cased; every other byte unchanged.
std::string ascii_lower(std::string_view s);

// s without leading and trailing ASCII white space.
std::string_view trim_ascii(std::string_view s);

// s in double quotes for error texts and log lines: quotes, backslashes and
// control characters escaped (\n, \r, \t, \0, \u{1b}), so odd text stays
// readable on one line.
std::string quote_for_display(std::string_view s);

// Text for one log line, so that text from callers (a meeting title, a
// path, an error from a service) can never begin a line of its own or steer
// a terminal: C0 controls (line breaks included), DEL, C1 controls and the
// line and paragraph separators U+2028 and U+2029 are written as escapes
// (\n, \r, \t, \0, \u{1b}, \u{85}, \u{2028}), and each byte that is not
// part of valid UTF-8 as \x{ff}. Everything else, backslashes included,
// stays as it is. log_text_safe is true when the text needs no escape.
bool log_text_safe(std::string_view s);
std::string escape_for_log(std::string_view s);

}  // namespace quil::util
