// The user's pattern of titles that must never leave the machine
// (calendar_sensitive_regex, kept by the calendar settings): a meeting whose
// title it matches is neither posted to Slack nor mailed, alone or in the
// weekly digest.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"

namespace re2 {
class RE2;
}

namespace quil::integrations {

// True when the stored pattern is set, compiles (RE2) and matches the title
// anywhere. A missing or empty title, an unreadable setting or a pattern
// that does not compile never matches.
bool title_is_sensitive(db::Connection& conn, const std::optional<std::string>& title);

// The same over a pattern already read.
bool title_matches_pattern(std::string_view pattern, std::string_view title);

// The pattern compiled once, for checking many titles (the weekly digest's
// meetings and items). Same rules as title_is_sensitive. Safe from any
// thread once built.
class SensitiveTitles {
 public:
  explicit SensitiveTitles(std::string_view pattern);
  // The stored pattern; an unreadable setting matches nothing.
  static SensitiveTitles from_store(db::Connection& conn);
  bool matches(std::string_view title) const;

 private:
  std::shared_ptr<const re2::RE2> re_;  // null: matches nothing
};

}  // namespace quil::integrations
