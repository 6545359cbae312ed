#include "asr/reply_numbers.hpp"

namespace quil::asr {
namespace {

using util::JsonRead;
using util::JsonReader;

// A number (as read) or null; other kinds fail as "expected <expecting>".
JsonRead<std::optional<nlohmann::json>> read_optional_number(JsonReader& in, std::string_view expecting) {
  auto kind = in.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == JsonReader::Kind::Null) {
    if (auto null = in.take_null(); !null) return std::unexpected(null.error());
    return std::optional<nlohmann::json>();
  }
  if (*kind != JsonReader::Kind::Number) return std::unexpected(in.invalid_type(expecting));
  auto value = in.read_value();
  if (!value) return std::unexpected(value.error());
  return std::optional<nlohmann::json>(std::move(*value));
}

}  // namespace

JsonRead<std::optional<double>> read_optional_f64(JsonReader& in) {
  auto number = read_optional_number(in, "f64");
  if (!number) return std::unexpected(number.error());
  if (!*number) return std::optional<double>();
  return std::optional<double>((*number)->get<double>());
}

JsonRead<std::optional<uint64_t>> read_optional_u64(JsonReader& in) {
  auto number = read_optional_number(in, "u64");
  if (!number) return std::unexpected(number.error());
  if (!*number) return std::optional<uint64_t>();
  if (!(*number)->is_number_unsigned()) {
    return std::unexpected(in.error_here(fmt::format("invalid value: {}, expected u64", (*number)->dump())));
  }
  return std::optional<uint64_t>((*number)->get<uint64_t>());
}

}  // namespace quil::asr
