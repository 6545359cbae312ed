// Storing a meeting's generated notes together with everything derived from
// them in other features: entity mentions, the device-sync change, the
// action-item tracker and the minutes index. The notes row itself and its
// read model are meetings/notes.hpp.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

// Notes that device sync took from another device: the synced fields
// (members "summary", "decisions", "action_items", "key_numbers",
// "suggestions", "entities", "open_topics" as JSON values; absent ones
// keep what the meeting's stored notes hold) become the meeting's notes
// record, and its entity mentions, action-item tracker rows and minutes
// index row follow them, as they follow insert_note. No device-sync change
// is queued (the other device already sent it) and the field times are
// left to the caller. Errors: "Failed to read synced notes: <reader's
// error>" and insert_note's row error, and then nothing was written. Must
// not run inside a transaction (the tracker and the index change in one of
// their own); otherwise as insert_note.
std::expected<void, std::string> store_synced_notes(db::Connection& conn, std::string_view meeting_id,
                                                    const nlohmann::json& fields, std::string_view model);

}  // namespace quil::library
