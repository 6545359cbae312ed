// The action-item tracker: one table, action_items_tracker, holding every
// action item of every meeting's notes (and the user's manual items), so
// they can be listed, finished and scheduled across meetings.
//
// Operations are plain calls on the connection they are given and take no
// lock of their own; callers hold the connection's lock (the DbState lock
// for commands). The table is not part of device sync.
//
// task, description and subtasks_json repeat the notes' action items, so
// they are protected columns (db/protected_text.hpp): stored encrypted
// when the connection carries the field key, refused while encryption is
// on without it. meeting_title stays in clear, like the meeting's title.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"

namespace quil::action_items {

// Creates the table with its indexes when missing, then adds the columns
// that older tables lack (priority, project, description, subtasks_json,
// scheduled_at, updated_at). Start-up calls it once before the shared
// connection is published. Errors: "Failed to create action_items_tracker
// table: <db error>", "Failed to read table_info: <db error>", "Failed to
// query table_info: <db error>", "Failed to add column <name>: <db error>".
std::expected<void, std::string> create_action_items_table(db::Connection& conn);

// Trimmed and lower-cased: "high" and "low" stay, anything else (the empty
// text included) is "medium".
std::string normalize_priority(std::string_view priority);

// Inserts (or replaces by id) one row: id, meeting_id, meeting_title,
// assignee, task (as given), deadline (NULL when absent), the normalised
// priority, project (NULL when absent) and done from the status.
// description, subtasks_json and scheduled_at start NULL.
// Error: "Failed to insert action item: <db error>".
std::expected<void, std::string> insert_action_item(db::Connection& conn, std::string_view id,
                                                    std::string_view meeting_id, std::string_view meeting_title,
                                                    std::string_view assignee, std::string_view task,
                                                    const std::optional<std::string>& deadline,
                                                    std::string_view priority, std::string_view status,
                                                    const std::optional<std::string>& project);

// Sets description and subtasks_json of the row with this id (NULL for an
// absent value). An id that no row has changes nothing and is no error.
// Error: "Failed to set action meta: <db error>".
std::expected<void, std::string> set_action_meta(db::Connection& conn, std::string_view id,
                                                 const std::optional<std::string>& description,
                                                 const std::optional<std::string>& subtasks_json);

// Gives new_name to the meeting's tracker items assigned exactly old_name.
// The assignee may be encrypted, so each is compared in clear and the
// renamed ones are stored anew (sealed while the key is loaded).
db::Result<void> rename_tracker_assignee(db::Connection& conn, std::string_view meeting_id, std::string_view old_name,
                                         std::string_view new_name);

}  // namespace quil::action_items
