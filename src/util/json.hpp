// JSON conventions shared by every module.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error_kind.hpp"
#include "util/json_instances.hpp"

namespace quil {

// Outputs whose key order is part of the format (records sent to pages).
using OrderedJson = nlohmann::ordered_json;

// What a command body answers: its JSON result, or the error (its kind and
// the text the page sees as the rejection).
using CommandResult = std::expected<OrderedJson, CommandError>;

// An optional value as JSON: the value, or null when absent.
template <class T>
OrderedJson or_null(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// Compact text (no spaces, non-ASCII written as is). Invalid UTF-8 in
// outside text is replaced by U+FFFD instead of throwing.
template <class Json>
std::string compact_json(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace quil

namespace quil::util {

// The deepest nesting of arrays and objects accepted in a document from
// outside (a page call, a service's answer) or from the store. Copying,
// comparing and printing a value recurse once per level, so a deeper value
// could overflow a thread's stack.
inline constexpr size_t kMaxJsonDepth = 128;

// Parses one JSON document. The nesting is measured on the text first, so
// a document deeper than kMaxJsonDepth is refused before any value is built:
// "JSON nested deeper than 128 levels at byte <offset>". Syntax errors read
// as the parser says them ("parse error at line 1, column 5: syntax error
// while parsing value - ..."). The callback form filters or watches the
// values as nlohmann's parser callback does. The document is the whole
// text: anything after the value but white space is refused, a NUL byte
// anywhere too ("unexpected NUL byte at byte <offset>"). Thread-safe.
std::expected<nlohmann::json, std::string> parse_json(std::string_view text);
std::expected<nlohmann::json, std::string> parse_json(std::string_view text,
                                                      const nlohmann::json::parser_callback_t& callback,
                                                      size_t max_depth = kMaxJsonDepth);

// parse_json for readers that test is_discarded(): the value, or a
// discarded value when the text is not one whole document (nlohmann's own
// parse would stop at a NUL byte and take what came before it). Thread-safe.
nlohmann::json parse_json_or_discarded(std::string_view text);

// As parse_json, refusing an object that names a key twice (nlohmann would
// keep the last): "duplicate key \"<key>\"". A format whose own nesting
// limit needs more levels (a tree of groups) passes max_depth.
std::expected<nlohmann::json, std::string> parse_json_unique_keys(std::string_view text,
                                                                  size_t max_depth = kMaxJsonDepth);

// The byte offset of the first bracket in text that opens a level deeper
// than max_depth, or nullopt. Brackets inside strings do not count; the text
// need not be valid JSON. What parse_json measures before it parses.
std::optional<size_t> json_text_too_deep_at(std::string_view text, size_t max_depth = kMaxJsonDepth);

// True when no array or object in value lies deeper than max_depth levels
// (a scalar is 0 deep, [] is 1). Checked without recursion, so it is safe on
// a value of any depth; for values built elsewhere than parse_json.
bool json_depth_within(const nlohmann::json& value, size_t max_depth = kMaxJsonDepth);

}  // namespace quil::util
