// Storing a meeting's generated notes together with everything derived from
// them in other features: entity mentions, the device-sync change, the
// action-item tracker and the minutes index. The notes row itself and its
// read model are meetings/notes.hpp.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"
#include "meetings/meeting_notes.hpp"

namespace quil::library {

// Stores the notes as the meeting's row, inserting it (new UUID v4 id) or
// replacing an earlier row's content (id kept, created_at renewed), then
// brings the derived data into step, in this order: the meeting's entity
// mentions; updated_at and fields_updated_at (exactly "action_items",
// "decisions", "open_topics", "summary", all at the time of the call);
// one device-sync "insert" change; and, in one transaction, the meeting's
// action-item tracker rows (all replaced) and its minutes index row.
//
// Only the serialisation ("Failed to serialize <what>: ...") and the row
// write ("Failed to upsert notes: <db error>", for instance a meeting id
// with no meetings row, or an encryption failure) fail the call, and then
// nothing was written. A
// later step's failure is logged as a warning and the call still succeeds.
//
// Runs on the caller's connection, which the caller must have to itself for
// the call (a private connection from init_db, or the shared one held under
// its lock); it never takes the DbState lock. The action_items_tracker
// table must exist (create_action_items_table at start-up). When the
// connection is already inside a transaction, the tracker and minutes index
// are left as they were.
std::expected<void, std::string> insert_note(db::Connection& conn, std::string_view meeting_id,
                                             const meetings::MeetingNotes& notes, std::string_view model);

}  // namespace quil::library
