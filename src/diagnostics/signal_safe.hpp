// Text and file helpers that are safe inside a signal handler: no
// allocation, no locks, only async-signal-safe system calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quil::diagnostics {

// Room for the longest time text ("YYYY-MM-DDTHH:MM:SS.nnnnnnnnn+00:00").
inline constexpr size_t kTimeTextSize = 40;

// UTC RFC 3339 time of (seconds, nanoseconds) since 1970 into out, in the
// form of util::to_rfc3339 (0, 3, 6 or 9 fraction digits, "+00:00"). Returns
// the length written.
size_t format_utc_time(int64_t seconds, uint32_t nanoseconds, char (&out)[kTimeTextSize]);

// Appends one crash-log entry to the file, creating the file 0600 and its
// folder (and missing parents) 0700:
//   "[<time>] PANIC at <location>\n  <message>\n\n"
// Interrupted and partial writes are resumed; every failure is ignored.
void append_crash_entry(const char* folder, const char* file, std::string_view time, std::string_view location,
                        std::string_view message);

// Writes every byte to fd, resuming interrupted and partial writes; stops
// at the first error.
void write_fully(int fd, std::string_view text);

// The value of an environment variable read straight from environ, or
// nullptr. Unlike getenv it is safe in a signal handler.
const char* find_env(const char* name);

}  // namespace quil::diagnostics
