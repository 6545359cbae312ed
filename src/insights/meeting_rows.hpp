// The insight rows of one meeting that go with it when it is deleted for
// good: the suggestions made for it and the results of the insight rules
// run on it.
//
// Thread-safety: the deletes run on the caller's connection inside the
// caller's transaction; add_meeting_row_deleters is safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "db/sqlite.hpp"

namespace quil::insights {

db::Result<int64_t> delete_suggestions_of_meeting(db::Connection& conn, std::string_view meeting_id);
db::Result<int64_t> delete_insight_results_of_meeting(db::Connection& conn, std::string_view meeting_id);

// Hands both to the library's permanent deletion; the start-up step
// "meeting-row deleters" calls it before the start-up purges.
void add_meeting_row_deleters();

}  // namespace quil::insights
