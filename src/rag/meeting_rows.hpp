// The minutes index's rows of one meeting that go with it when it is
// deleted for good: its full-text entry and its embedding. Each runs on the
// caller's connection inside the caller's transaction and answers the rows
// removed or the store's error. Thread-safety: none of their own.
#pragma once

#include <cstdint>
#include <string_view>

#include "db/sqlite.hpp"

namespace quil::rag {

db::Result<int64_t> delete_minutes_text_of_meeting(db::Connection& conn, std::string_view meeting_id);
db::Result<int64_t> delete_minutes_embedding_of_meeting(db::Connection& conn, std::string_view meeting_id);

}  // namespace quil::rag
