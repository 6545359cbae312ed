// Typed reads and writes of single preferences, each with its own default.
#pragma once

#include "db/sqlite.hpp"

namespace quil::preferences {

// Whether the user turned on sync between their devices. False when the
// preference is missing, unreadable or not a JSON boolean; never an error.
bool get_device_sync_enabled(db::Connection& conn);

}  // namespace quil::preferences
