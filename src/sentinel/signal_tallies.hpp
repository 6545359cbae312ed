// Read-only tallies of the Sentinel's signals for the marketing research
// actions: window counts and the leading kinds of a watch, the capture
// times of a title since a date, and a title's signals per kind. Each call
// reads over the caller's connection (the packs open a read-only one of
// their own per step). Every failure of the store is an error ("prepare:
// ...", "query: ..."), never a count of 0 or an empty list. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sqlite.hpp"
#include "sentinel/store.hpp"

namespace quil::sentinel {

struct WindowTally {
  int64_t total = 0;     // every signal of (user, topic, vertical)
  int64_t current = 0;   // captured_at >= window_start
  int64_t previous = 0;  // previous_start <= captured_at < window_start
  // At most five (kind, count) of the current window, most frequent first
  // (equal counts by kind). Empty when a row of the window has no kind.
  std::vector<std::pair<std::string, uint32_t>> top_kinds;
};

// The times compare as text, as the Sentinel writes them (RFC 3339 UTC).
SentinelResult<WindowTally> watch_window_tally(db::Connection& conn, std::string_view user_id,
                                               std::string_view topic, std::string_view vertical,
                                               std::string_view window_start, std::string_view previous_start);

// captured_at of the user's signals of the topic (any vertical) at or
// after since, oldest first.
SentinelResult<std::vector<std::string>> topic_capture_times(db::Connection& conn, std::string_view user_id,
                                                             std::string_view topic, std::string_view since);

// (signal_kind, count) of the user's signals of the topic (any vertical)
// captured at or after since; a group without a kind is passed over.
SentinelResult<std::vector<std::pair<std::string, int64_t>>> topic_kind_counts(db::Connection& conn,
                                                                               std::string_view user_id,
                                                                               std::string_view topic,
                                                                               std::string_view since);

}  // namespace quil::sentinel
