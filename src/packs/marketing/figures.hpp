// How the marketing research actions write their own figures into prompts:
// 32-bit and 64-bit numbers in their shortest form, optional values and
// text lists in the debugging notation the prompts use, and the start of a
// look-back window. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "packs/base.hpp"

namespace quil::packs::marketing {

// The shortest decimal that reads back to the same value, a whole number
// keeping ".0" ("100.0", "-66.66667", "0.33333334"); NaN is "NaN", the
// infinities "inf" and "-inf".
std::string float_text(float value);
std::string double_text(double value);

// The shortest decimal of a 32-bit value as a 64-bit number (0.8f is 0.8,
// not 0.800000011920929), for reports the pages show.
double shortest_double(float value);

// "None", or "Some(" + text + ")".
std::string debug_optional(const std::optional<std::string>& text);

// ["a", "b"]: each item in double quotes with a quote, a backslash or a
// control character escaped; other characters as they are.
std::string debug_text_list(std::span<const std::string> items);

// The look-backs the actions accept: a window start that is a time the
// calendar can write. InvalidParams "lookback_days must be between -36500
// and 36500" otherwise.
inline constexpr int64_t kMaxLookbackDays = 36500;
std::expected<void, PackError> check_lookback(int64_t days);

}  // namespace quil::packs::marketing
