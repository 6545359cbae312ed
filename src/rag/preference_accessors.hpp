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

namespace quil::rag {

using db::PrefResult;

// Default true.
PrefResult<bool> get_calendar_rag_enabled(db::Connection& conn);

}  // namespace quil::rag
