// Number fields of the speech services' replies, read through the strict
// JSON reader (which has text and boolean readers of its own).
#pragma once

#include <cstdint>
#include <optional>

#include "util/json_reader.hpp"

namespace quil::asr {

// A number or null (none). Anything else: "invalid type: ..., expected f64".
util::JsonRead<std::optional<double>> read_optional_f64(util::JsonReader& in);

// A whole number from 0 to 2^64-1, or null (none). Negative or fractional
// numbers and other kinds fail.
util::JsonRead<std::optional<uint64_t>> read_optional_u64(util::JsonReader& in);

}  // namespace quil::asr
