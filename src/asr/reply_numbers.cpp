#include "asr/reply_numbers.hpp"

namespace quil::asr {

using util::JsonRead;
using util::JsonReader;

JsonRead<std::optional<double>> read_optional_f64(JsonReader& in) {
  auto kind = in.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == JsonReader::Kind::Null) {
    if (auto null = in.take_null(); !null) return std::unexpected(null.error());
    return std::optional<double>();
  }
  if (*kind != JsonReader::Kind::Number) return std::unexpected(in.invalid_type("f64"));
  auto value = in.read_value();
  if (!value) return std::unexpected(value.error());
  return std::optional<double>(value->get<double>());
}

JsonRead<std::optional<uint64_t>> read_optional_u64(JsonReader& in) {
  auto kind = in.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == JsonReader::Kind::Null) {
    if (auto null = in.take_null(); !null) return std::unexpected(null.error());
    return std::optional<uint64_t>();
  }
  if (*kind != JsonReader::Kind::Number) return std::unexpected(in.invalid_type("u64"));
  auto value = in.read_value();
  if (!value) return std::unexpected(value.error());
  if (!value->is_number_unsigned()) {
    return std::unexpected(in.error_here(fmt::format("invalid value: {}, expected u64", value->dump())));
  }
  return std::optional<uint64_t>(value->get<uint64_t>());
}

}  // namespace quil::asr
