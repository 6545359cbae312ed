// JSON conventions shared by every module.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quil {

// Outputs whose key order is part of the format (records sent to pages).
using OrderedJson = nlohmann::ordered_json;

// What a command body answers: its JSON result, or the error text the page
// sees as the rejection.
using CommandResult = std::expected<OrderedJson, std::string>;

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
