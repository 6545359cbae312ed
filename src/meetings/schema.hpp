// The tables of the meeting records (users, meetings, transcripts, notes,
// failures, follow-up effects, tags, the profile and the filing targets of
// notes). The transcripts' full-text index is the search module's.
#pragma once

#include "db/sqlite.hpp"

namespace quil::meetings {

// Creates what is missing of them, indexes included, the columns older stores
// lack, and the failure warnings older versions wrote as titles turned into
// failure records. Idempotent; runs inside the caller's transaction
// (app/store.hpp).
db::Result<void> create_tables(db::Connection& conn);

}  // namespace quil::meetings
