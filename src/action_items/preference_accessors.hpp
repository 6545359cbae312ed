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

namespace quil::action_items {

using db::PrefResult;

// Default true.
PrefResult<bool> get_notify_action_item_due(db::Connection& conn);

// Unix time in seconds of the last overdue reminder; nullopt before the
// first one or when the row is no JSON integer.
PrefResult<std::optional<int64_t>> get_overdue_last_notified_at(db::Connection& conn);
PrefResult<void> set_overdue_last_notified_at(db::Connection& conn, int64_t unix_seconds);

}  // namespace quil::action_items
