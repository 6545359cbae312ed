// Time as text. Every time the program writes is UTC RFC 3339 with the
// offset spelled "+00:00".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quil::util {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// "2025-03-01T09:15:42.123456+00:00": the fraction has 0, 3, 6 or 9 digits,
// the fewest that hold the nanoseconds exactly (none when they are zero).
std::string to_rfc3339(SystemTime t);

// Whole seconds only: "2025-03-01T09:15:42+00:00".
std::string to_rfc3339_seconds(SystemTime t);

// The current time in the form of to_rfc3339.
std::string now_rfc3339();

// Reads RFC 3339 text with any offset ("Z", "+09:00", ...) and an optional
// fraction; nullopt when the text is not of that form.
std::optional<SystemTime> parse_rfc3339(std::string_view text);

}  // namespace quil::util
