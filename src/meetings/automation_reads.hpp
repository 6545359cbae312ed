// What the automation rules read of a meeting and of the user: the facts
// their conditions test and the notes their actions carry. Reads only;
// every function runs on a connection the caller holds and never fails
// outward except where its result says so.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"

namespace quil::meetings {

// The stored meeting type, "generic" when it has none or the read fails.
std::string meeting_type_or_generic(db::Connection& conn, std::string_view meeting_id);

// The calendar attendees' addresses as stored (comma-separated); "" when
// the meeting has none, is missing, or the read fails.
std::string attendee_emails_text(db::Connection& conn, std::string_view meeting_id);

// The raw_json of the meeting's newest notes row (by created_at), in clear;
// nullopt when there is no row or its raw_json is NULL. Errors: the store's.
db::Result<std::optional<std::string>> newest_notes_raw_json(db::Connection& conn, std::string_view meeting_id);

}  // namespace quil::meetings
