// The task list's rows of one meeting that go with it when it is deleted
// for good. Runs on the caller's connection inside the caller's
// transaction and answers the rows removed or the store's error.
// Thread-safety: none of its own.
#pragma once

#include <cstdint>
#include <string_view>

#include "db/sqlite.hpp"

namespace quil::action_items {

db::Result<int64_t> delete_tracker_items_of_meeting(db::Connection& conn, std::string_view meeting_id);

}  // namespace quil::action_items
