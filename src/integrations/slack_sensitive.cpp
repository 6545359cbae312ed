#include "integrations/slack_sensitive.hpp"

#include <re2/re2.h>

#include "db/preference_accessors.hpp"

namespace quil::integrations {

bool title_matches_pattern(std::string_view pattern, std::string_view title) {
  if (pattern.empty() || title.empty()) return false;
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 re(pattern, options);
  if (!re.ok()) return false;
  return RE2::PartialMatch(title, re);
}

bool title_is_sensitive(db::Connection& conn, const std::optional<std::string>& title) {
  if (!title || title->empty()) return false;
  auto pattern = db::get_calendar_sensitive_regex(conn);
  return pattern && title_matches_pattern(*pattern, *title);
}

}  // namespace quil::integrations
