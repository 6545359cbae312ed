// Which meetings a rule applies to: its simple meeting filter, combined by
// AND with its condition tree.
//
// The condition tree is the automation side's; until its evaluator lives
// here, only an empty tree (blank or unreadable text, or an empty object)
// holds. A rule that carries a real tree is not run on a guess of what the
// tree means. Pure functions over a context read once per meeting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"

namespace quil::insights {

struct MatchContext {
  std::string title;
  std::string meeting_type;
  std::vector<std::string> tag_names;
};

// The context of one meeting: the given title and type and the meeting's
// tag names (none when they cannot be read).
MatchContext build_match_context(db::Connection& conn, std::string_view meeting_id, std::string title,
                                 std::string meeting_type);

// A non-blank filter (trimmed) must equal a tag name or occur within the
// meeting type or the title; then the condition tree must hold.
bool rule_matches(std::string_view meeting_type_filter, std::string_view conditions_json, const MatchContext& context);

}  // namespace quil::insights
