// Writing JSON text: the one string escaper every request body and every
// reply of ours goes through, and a writer of nlohmann values on top of it.
//
// Both write exactly the bytes nlohmann's dump(indent, ' ', false,
// error_handler_t::replace) writes: '"', '\\' and control characters
// escaped (\b \f \n \r \t, others as \u00XX), everything else, DEL and
// non-ASCII included, as it is; invalid UTF-8 replaced by U+FFFD the way
// nlohmann replaces it. They only do it faster: long texts (whole
// transcripts, page-long tool answers) are checked and copied in blocks of
// 64 bytes with AVX-512, of 32 with AVX2, and only the bytes that need an
// escape are handled one by one. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quil::util {

// Appends s as a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view s);
// The same without the quotes: a string's content written in pieces, each
// piece whole UTF-8 characters (the escapes of the pieces, in order, are the
// escape of the whole).
void append_json_escaped(std::string& out, std::string_view s);

// Appends value as JSON text: compact with indent < 0, otherwise one member
// or element per line, indented by indent blanks per level. Objects keep
// their container's key order (sorted for json, insertion for ordered_json).
void append_json(std::string& out, const nlohmann::json& value, int indent = -1);
void append_json(std::string& out, const nlohmann::ordered_json& value, int indent = -1);

// The same text as a string of its own: what compact_json gives (indent < 0)
// or an indented text, for request bodies and replies that may be long.
std::string json_text(const nlohmann::json& value, int indent = -1);
std::string json_text(const nlohmann::ordered_json& value, int indent = -1);

}  // namespace quil::util
