// The user's pattern of titles that must never leave the machine
// (calendar_sensitive_regex, kept by the calendar settings): a meeting whose
// title it matches is neither posted to Slack nor mailed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"

namespace quil::integrations {

// True when the stored pattern is set, compiles (RE2) and matches the title
// anywhere. A missing or empty title, an unreadable setting or a pattern
// that does not compile never matches.
bool title_is_sensitive(db::Connection& conn, const std::optional<std::string>& title);

// The same over a pattern already read.
bool title_matches_pattern(std::string_view pattern, std::string_view title);

}  // namespace quil::integrations
