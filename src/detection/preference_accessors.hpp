// Typed reads and writes of the preference keys this module owns, each with
// its own default (db/preference_accessors.hpp: how their rows read, and
// the "<accessor> failed: <db error>" of a store failure).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/preference_accessors.hpp"

namespace quil::detection {

using db::PrefResult;

// Meeting applications that detection ignores. Default: empty list.
PrefResult<std::vector<std::string>> get_meeting_detect_excluded(db::Connection& conn);
PrefResult<void> set_meeting_detect_excluded(db::Connection& conn, const std::vector<std::string>& apps);

}  // namespace quil::detection
