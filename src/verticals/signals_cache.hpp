// The per-title signal cache: the last non-empty gathering of a vertical
// for a title, kept in external_signal_cache (one row per vertical and
// topic, the topic exactly as given), so a caller content with an answer
// up to an hour old gets it at once instead of asking every source again.
//
// Each operation opens a connection of its own to the database file, runs
// its one statement and closes it; nothing is kept in memory. A row
// written at T is fresh at T + max_age and stale at T + max_age + 1; a row
// stamped in the future (the clock set back) is fresh. Safe from any
// thread; two writers of one pair race, the later commit wins whole.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signals/fetch.hpp"
#include "signals/signal.hpp"
#include "verticals/vertical.hpp"

namespace quil::verticals {

inline constexpr int64_t kSignalCacheMaxAgeSecs = 3600;

// Whole seconds since 1970 of t; 0 before 1970.
int64_t unix_secs(util::SystemTime t);

// The stored list when its row is fresh enough (age = now - fetched_at <=
// max_age) and reads back; nullopt on anything else (no file, no table, no
// row, a column of another type, a stale row, JSON that does not parse),
// without a log line.
std::optional<std::vector<signals::ExternalSignal>> read_cache(const std::string& db_path, std::string_view vertical,
                                                               std::string_view topic, int64_t max_age_secs,
                                                               int64_t now_secs);

// Stores the list as one compact JSON array stamped now_secs, replacing the
// pair's row. Errors: "open: <db>", "serialize: <why>", "upsert: <db>".
std::expected<void, std::string> write_cache(const std::string& db_path, std::string_view vertical,
                                             std::string_view topic,
                                             const std::vector<signals::ExternalSignal>& signals, int64_t now_secs);

// A fresh cached list (logged "signals cache HIT vertical=... topic=...
// count=..."), else the vertical's gathering, written back when not empty
// and whole
// (a failed write is the warning "signals cache write failed: <why>" and
// the gathered list is still answered). max_age: nullopt is one hour.
// Blocks for the gathering on a miss.
std::expected<std::vector<signals::ExternalSignal>, signals::VerticalError> cached_external_signals(
    const std::string& db_path, const Vertical& vertical, std::string_view topic, std::optional<int64_t> max_age_secs,
    const signals::Clock& now = signals::system_now);

}  // namespace quil::verticals
