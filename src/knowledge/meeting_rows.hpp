// The knowledge base's rows of one meeting that go with it when it is
// deleted for good: the user's corrections of it and the entity mentions
// found in it (the entities themselves stay). Each runs on the caller's
// connection inside the caller's transaction and answers the rows removed
// or the store's error. Thread-safety: none of their own.
#pragma once

#include <cstdint>
#include <string_view>

#include "db/sqlite.hpp"

namespace quil::knowledge {

db::Result<int64_t> delete_corrections_of_meeting(db::Connection& conn, std::string_view meeting_id);
db::Result<int64_t> delete_entity_mentions_of_meeting(db::Connection& conn, std::string_view meeting_id);

}  // namespace quil::knowledge
