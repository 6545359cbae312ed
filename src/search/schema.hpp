// The tables of the transcript search: the trigram index of the meeting
// records' lines, with the triggers on segments that keep it in step with
// every write, and the copy of the index's document lengths that ranking
// keeps for the next process.
#pragma once

#include "db/sqlite.hpp"

namespace quil::search {

// Creates what is missing of them and replaces the index's update trigger
// of older builds. Needs the records' segments table (made by the meetings
// module, before this one in the module list). Idempotent; runs inside the
// caller's transaction (app/store.hpp).
db::Result<void> create_tables(db::Connection& conn);

}  // namespace quil::search
