// The meeting records' own rows of one meeting that go with it when it is
// deleted for good: its transcript lines, its notes, its importance history
// and its tags. The library's permanent deletion calls them inside its one
// transaction, before the meeting row itself goes.
//
// Each runs on the caller's connection, inside whatever transaction the
// caller holds, and answers the number of rows removed or the store's
// error. Thread-safety: none of their own.
#pragma once

#include <cstdint>
#include <string_view>

#include "db/sqlite.hpp"

namespace quil::meetings {

db::Result<int64_t> delete_segments_of_meeting(db::Connection& conn, std::string_view meeting_id);
db::Result<int64_t> delete_notes_of_meeting(db::Connection& conn, std::string_view meeting_id);
db::Result<int64_t> delete_importance_history_of_meeting(db::Connection& conn, std::string_view meeting_id);
db::Result<int64_t> delete_tags_of_meeting(db::Connection& conn, std::string_view meeting_id);

}  // namespace quil::meetings
