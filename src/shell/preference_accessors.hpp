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

namespace quil::shell {

using db::PrefResult;

// Saves the floating bar's position, itself JSON text: it must parse
// ("invalid floating_bar_position json: <parser message>") and is stored as a
// JSON string, so the record's floating_bar_position reads back this text.
PrefResult<void> set_floating_bar_position(db::Connection& conn, std::string_view position_json);

}  // namespace quil::shell
