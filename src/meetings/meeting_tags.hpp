// Tags and the meetings they label (tables tags and meeting_tags). Each
// runs on the caller's connection.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"

namespace quil::meetings {

// Every tag's name, oldest first; a failed read ends the list (a statement
// that cannot be prepared gives none).
std::vector<std::string> tag_names_oldest_first(db::Connection& conn);

// Adds the tag name (a fresh id, created now) unless it exists, then labels
// the meeting with it as an 'auto' tag unless it is labelled already. The
// first failure is the answer.
db::Result<void> add_auto_tag(db::Connection& conn, std::string_view meeting_id, const std::string& name,
                              const std::string& now);

}  // namespace quil::meetings

namespace quil::meetings {

// The names of the tags labelling one meeting, oldest label first.
db::Result<std::vector<std::string>> tag_names_of_meeting(db::Connection& conn, std::string_view meeting_id);

}  // namespace quil::meetings
