// The meeting records as device sync sends them: a meeting row, a
// transcript line (by its sync_id) or a meeting's notes, whole, with the
// protected texts in clear. Device sync pushes them as they are; the store
// publishes the keys it looks for among them as the views meeting_basics
// (id), segment_keys (sync_id, meeting_id, start_sec) and notes_keys
// (meeting_id).
//
// Each runs on a connection the caller holds and takes no lock of its own.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"

namespace quil::meetings {

// {"id", "user_id", "title", "date", "duration_sec", "status",
// "participants", "created_at", "deleted_at"} and "updated_at" when set;
// nothing when there is no such meeting. Error: "read meetings record:
// <db error>".
std::expected<std::optional<nlohmann::json>, std::string> meeting_sync_record(db::Connection& conn,
                                                                              std::string_view id);

// {"sync_id", "meeting_id", "start_sec", "end_sec", "is_edited", "text",
// "speaker"} and "updated_at" when set. Error: "read segments record: ...".
std::expected<std::optional<nlohmann::json>, std::string> segment_sync_record(db::Connection& conn,
                                                                              std::string_view sync_id);

// {"meeting_id", "model", "summary", the six lists as JSON (null when
// unreadable), "fields_updated_at" (an object)} and "updated_at" when set.
// Error: "read notes record: ...".
std::expected<std::optional<nlohmann::json>, std::string> notes_sync_record(db::Connection& conn,
                                                                            std::string_view meeting_id);

}  // namespace quil::meetings
