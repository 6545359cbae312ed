#include "integrations/slack_sensitive.hpp"

#include <re2/re2.h>

#include "calendar/preference_accessors.hpp"
#include "db/preference_accessors.hpp"

namespace quil::integrations {

SensitiveTitles::SensitiveTitles(std::string_view pattern) {
  if (pattern.empty()) return;
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (re->ok()) re_ = std::move(re);
}

SensitiveTitles SensitiveTitles::from_store(db::Connection& conn) {
  auto pattern = calendar::get_calendar_sensitive_regex(conn);
  return SensitiveTitles(pattern ? std::string_view(*pattern) : std::string_view());
}

bool SensitiveTitles::matches(std::string_view title) const {
  return re_ != nullptr && !title.empty() && RE2::PartialMatch(re2::StringPiece(title.data(), title.size()), *re_);
}

bool title_matches_pattern(std::string_view pattern, std::string_view title) {
  if (pattern.empty() || title.empty()) return false;
  return SensitiveTitles(pattern).matches(title);
}

bool title_is_sensitive(db::Connection& conn, const std::optional<std::string>& title) {
  if (!title || title->empty()) return false;
  return SensitiveTitles::from_store(conn).matches(*title);
}

}  // namespace quil::integrations
