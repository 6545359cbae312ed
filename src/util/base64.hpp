// Base64 text for bytes, the one codec every module uses (RFC 4648).
//
// Encoding: the standard alphabet with "=" padding, or the URL-safe one
// ("-" and "_") without padding, as OAuth's PKCE verifier and state want.
// Decoding takes the standard alphabet only and is strict: whole quads,
// alphabet symbols only, at most two "=" and only at the end, and no stray
// bits under the padding, so one value has exactly one spelling. Errors:
// "Invalid input length.", "Invalid padding", "Invalid symbol <code>,
// offset <i>.", "Invalid last symbol <code>, offset <i>." (code: the byte's
// value). Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quil::util {

enum class Base64Alphabet { Standard, UrlSafe };

std::string base64_encode(std::span<const uint8_t> bytes, Base64Alphabet alphabet = Base64Alphabet::Standard);
std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::Standard);

std::expected<std::vector<uint8_t>, std::string> base64_decode(std::string_view text);
// The same, as a byte string.
std::expected<std::string, std::string> base64_decode_text(std::string_view text);

}  // namespace quil::util
