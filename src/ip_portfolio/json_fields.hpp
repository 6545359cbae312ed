// Readers of the typed fields the portfolio tools take from the pages, with
// the texts their argument errors carry ("invalid type: floating point
// `1.5`, expected u32", "unknown variant `Committee`, expected one of ...").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "util/json_reader.hpp"

namespace quil::ip_portfolio {

// Unsigned integers within their width; a negative number or one beyond it
// fails with "invalid value: integer `<n>`, expected <name>", a fraction
// with "invalid type: floating point `<x>`, expected <name>".
util::JsonRead<uint32_t> read_u32(util::JsonReader& in);
util::JsonRead<uint16_t> read_u16(util::JsonReader& in);
util::JsonRead<uint8_t> read_u8(util::JsonReader& in);
// Any JSON number, narrowed to single precision.
util::JsonRead<float> read_f32(util::JsonReader& in);
// null as absent, else an unsigned 32-bit integer.
util::JsonRead<std::optional<uint32_t>> read_optional_u32(util::JsonReader& in);

// One of names, given as its string or as an object whose only key is that
// string with a null value; the index of the name read.
util::JsonRead<size_t> read_variant(util::JsonReader& in, std::span<const std::string_view> names);
// The same, stored into an enumeration whose values follow names' order.
template <typename Enum>
util::JsonRead<void> read_variant_into(util::JsonReader& in, std::span<const std::string_view> names, Enum& out) {
  auto i = read_variant(in, names);
  if (!i) return std::unexpected(i.error());
  out = static_cast<Enum>(*i);
  return {};
}

// A single-precision value as the double its shortest decimal text names
// (1.8f as 1.8, not 1.7999999523162842), for JSON results.
double f32_for_json(float value);

}  // namespace quil::ip_portfolio
