#include "ip_portfolio/json_fields.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

namespace quil::ip_portfolio {
namespace {

using util::JsonRead;
using util::JsonReader;

JsonRead<uint64_t> read_unsigned_within(JsonReader& in, uint64_t max, std::string_view name) {
  auto kind = in.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != JsonReader::Kind::Number) return std::unexpected(in.invalid_type(name));
  auto value = in.read_value();
  if (!value) return std::unexpected(value.error());
  if (value->is_number_float()) {
    return std::unexpected(in.error_here(fmt::format("invalid type: floating point `{}`, expected {}", value->dump(), name)));
  }
  if (value->is_number_unsigned() && value->get<uint64_t>() <= max) return value->get<uint64_t>();
  return std::unexpected(in.error_here(fmt::format("invalid value: integer `{}`, expected {}", value->dump(), name)));
}

std::string variant_list(std::span<const std::string_view> names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace

JsonRead<uint32_t> read_u32(JsonReader& in) {
  auto v = read_unsigned_within(in, std::numeric_limits<uint32_t>::max(), "u32");
  if (!v) return std::unexpected(v.error());
  return static_cast<uint32_t>(*v);
}

JsonRead<uint16_t> read_u16(JsonReader& in) {
  auto v = read_unsigned_within(in, std::numeric_limits<uint16_t>::max(), "u16");
  if (!v) return std::unexpected(v.error());
  return static_cast<uint16_t>(*v);
}

JsonRead<uint8_t> read_u8(JsonReader& in) {
  auto v = read_unsigned_within(in, std::numeric_limits<uint8_t>::max(), "u8");
  if (!v) return std::unexpected(v.error());
  return static_cast<uint8_t>(*v);
}

JsonRead<float> read_f32(JsonReader& in) {
  auto kind = in.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != JsonReader::Kind::Number) return std::unexpected(in.invalid_type("f32"));
  auto value = in.read_value();
  if (!value) return std::unexpected(value.error());
  return static_cast<float>(value->get<double>());
}

JsonRead<std::optional<uint32_t>> read_optional_u32(JsonReader& in) {
  auto null = in.take_null();
  if (!null) return std::unexpected(null.error());
  if (*null) return std::optional<uint32_t>();
  auto v = read_u32(in);
  if (!v) return std::unexpected(v.error());
  return std::optional<uint32_t>(*v);
}

double f32_for_json(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  const std::string text = fmt::format("{}", value);
  double out = 0;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

JsonRead<size_t> read_variant(JsonReader& in, std::span<const std::string_view> names) {
  auto kind = in.peek();
  if (!kind) return std::unexpected(kind.error());
  auto pick = [&](const std::string& name) -> JsonRead<size_t> {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return std::unexpected(
        in.error_here(fmt::format("unknown variant `{}`, expected one of {}", name, variant_list(names))));
  };
  if (*kind == JsonReader::Kind::String) {
    auto name = in.read_string();
    if (!name) return std::unexpected(name.error());
    return pick(*name);
  }
  if (*kind != JsonReader::Kind::Object) return std::unexpected(in.invalid_type("string or map"));
  if (auto opened = in.begin_object(); !opened) return std::unexpected(opened.error());
  auto key = in.next_key();
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::unexpected(in.error_here("invalid type: map, expected a single-key map naming a variant"));
  auto index = pick(**key);
  if (!index) return index;
  if (auto sep = in.colon(); !sep) return std::unexpected(sep.error());
  auto null = in.take_null();
  if (!null) return std::unexpected(null.error());
  if (!*null) return std::unexpected(in.invalid_type("unit variant"));
  auto more = in.next_key();
  if (!more) return std::unexpected(more.error());
  if (*more) return std::unexpected(in.error_here("invalid type: map, expected a single-key map naming a variant"));
  if (auto closed = in.end_object(); !closed) return std::unexpected(closed.error());
  return index;
}

}  // namespace quil::ip_portfolio
