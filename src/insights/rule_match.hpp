// Which meetings an insight rule applies to: the same matching the
// automation rules use (automation/conditions.hpp), so a condition tree
// means one thing whichever kind of rule carries it.
#pragma once

#include "automation/conditions.hpp"

namespace quil::insights {

using automation::MatchContext;
using automation::build_match_context;
using automation::rule_matches;

}  // namespace quil::insights
