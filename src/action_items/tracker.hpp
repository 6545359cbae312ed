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
#include <vector>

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


// Manual items belong to no meeting: this meeting id and title.
inline constexpr std::string_view kManualMeetingId = "manual";
inline constexpr std::string_view kManualMeetingTitle = "手動作成";

// The refusal of the writers below for an id that no row has: this text
// followed by the id.
inline constexpr std::string_view kItemNotFound = "アクションアイテムが見つかりません: ";

// A new open manual item (meeting "manual", title "手動作成") with a fresh
// id, which it answers. Error: insert_action_item's.
std::expected<std::string, std::string> create_manual_item(db::Connection& conn, std::string_view task,
                                                           std::string_view assignee,
                                                           const std::optional<std::string>& deadline,
                                                           std::string_view priority,
                                                           const std::optional<std::string>& project);

// Sets task, assignee, deadline, priority (normalised) and project; the
// rest stays. The item then keeps these values when its meeting's notes
// are saved again. Errors: "Failed to update action item: <db error>",
// kItemNotFound + id.
std::expected<void, std::string> update_item(db::Connection& conn, std::string_view id, std::string_view task,
                                             std::string_view assignee, const std::optional<std::string>& deadline,
                                             std::string_view priority, const std::optional<std::string>& project);

// Sets (true) or clears the done flag; the user's choice then outlives a
// save of the notes. Errors: "Failed to update action item: <db error>",
// kItemNotFound + id.
std::expected<void, std::string> mark_done(db::Connection& conn, std::string_view id, bool done);

// Sets scheduled_at (NULL for none). Errors: "Failed to set scheduled_at:
// <db error>", kItemNotFound + id.
std::expected<void, std::string> set_scheduled(db::Connection& conn, std::string_view id,
                                               const std::optional<std::string>& scheduled_at);

// set_action_meta for the user's own description and subtasks, which then
// outlive a save of the notes. An unknown id changes nothing and is no error.
std::expected<void, std::string> set_user_action_meta(db::Connection& conn, std::string_view id,
                                                      const std::optional<std::string>& description,
                                                      const std::optional<std::string>& subtasks_json);

// Deletes the row. Errors: "Failed to delete action item: <db error>",
// kItemNotFound + id.
std::expected<void, std::string> delete_item(db::Connection& conn, std::string_view id);

// What the user changed on an item, kept by id in action_item_user_marks
// so that a new save of the meeting's notes keeps the user's values
// (replace_meeting_items) rather than the notes' ones.
inline constexpr int64_t kUserEdited = 1;    // task, assignee, deadline, priority, project
inline constexpr int64_t kUserDetailed = 2;  // description and subtasks
inline constexpr int64_t kUserSetDone = 4;   // the done flag
// Adds bits to the item's marks; its marks (0 when none).
db::Result<void> add_user_marks(db::Connection& conn, std::string_view id, int64_t marks);
db::Result<int64_t> user_marks(db::Connection& conn, std::string_view id);
// The notes' wording of an item the user edited: update_item keeps the task
// it replaces the first time, and each new save of the notes the wording of
// the item it matched, so the item is still found by the text the notes
// give it. Protected like the task. nullopt when none is kept.
db::Result<std::optional<std::string>> notes_task_of(db::Connection& conn, std::string_view id);
db::Result<void> set_notes_task(db::Connection& conn, std::string_view id, std::string_view task);

// The row's done column: nullopt when there is no such row or the value
// is not an integer (NULL).
db::Result<std::optional<int64_t>> item_done_value(db::Connection& conn, std::string_view id);

// A meeting's tracked items as another service receives them, in the
// table's order: task and assignee in clear, done true for any value but 0.
struct ItemForPost {
  std::string id;
  std::string task;
  std::optional<std::string> assignee;
  std::optional<std::string> deadline;
  bool done = false;
};
struct ItemsForPost {
  std::vector<ItemForPost> items;
  // One text per row that could not be read (left out of items), then the
  // failure that ended the reading early, if any.
  std::vector<std::string> row_errors;
};
struct ItemsForPostError {
  bool at_prepare = false;  // else the query could not be bound or run
  std::string message;      // the database's text
};
std::expected<ItemsForPost, ItemsForPostError> meeting_items_for_post(db::Connection& conn,
                                                                      std::string_view meeting_id);

// One tracked item as an issue tracker receives it, in clear: NULL
// assignee and meeting title read as "". nullopt when there is no such row.
struct ItemForIssue {
  std::string task;
  std::string assignee;
  std::optional<std::string> deadline;
  std::optional<std::string> description;
  std::string meeting_title;
};
db::Result<std::optional<ItemForIssue>> item_for_issue(db::Connection& conn, std::string_view id);

}  // namespace quil::action_items
