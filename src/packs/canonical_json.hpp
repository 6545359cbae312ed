// The canonical form of a JSON value, so that equal parameters given in
// another key order name the same cache row. Pure; thread-safe.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quil::packs::canonical_json {

// A copy whose objects hold their keys in ascending byte order at every
// depth; arrays keep their order, scalars are copied unchanged.
nlohmann::json sort(const nlohmann::json& value);

// The canonical form written compactly: no blank anywhere, keys in
// canonical order, only quotation mark, backslash and control characters
// escaped, integers in decimal, other numbers in their shortest form that
// reads back the same (1.0 stays "1.0"). "" when it cannot be written
// (text that is not UTF-8).
std::string text(const nlohmann::json& value);

}  // namespace quil::packs::canonical_json
