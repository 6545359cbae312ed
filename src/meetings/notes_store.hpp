// Storing a meeting's notes record: every writer of the notes row comes
// here (generation and regeneration, imports, device sync), and each
// stored record is announced as "notes stored" on the record events
// (meetings/record_events.hpp), where the features that follow notes (the
// entity mentions, the task list, the minutes index, the device-sync
// queue) listen. Field edits are meetings/notes.hpp.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "meetings/meeting_notes.hpp"

namespace quil::meetings {

// Stores the notes as the meeting's row, inserting it (new UUID v4 id) or
// replacing an earlier row's content (id kept, created_at renewed), sets
// updated_at and fields_updated_at (exactly "action_items", "decisions",
// "open_topics", "summary", all at the time of the call), then announces
// "notes stored" (origin Generated) with the record.
//
// Only the serialisation ("Failed to serialize <what>: ...") and the row
// write ("Failed to upsert notes: <db error>", for instance a meeting id
// with no meetings row, or an encryption failure) fail the call, and then
// nothing was written nor announced. A failed stamp or listener is logged
// and the call still succeeds.
//
// Runs on the caller's connection, which the caller must have to itself
// for the call (a private connection from init_db, or the shared one held
// under its lock); it never takes the DbState lock.
std::expected<void, std::string> store_notes(db::Connection& conn, std::string_view meeting_id,
                                             const MeetingNotes& notes, std::string_view model);

// Notes that device sync took from another device: the synced fields
// (members "summary", "decisions", "action_items", "key_numbers",
// "suggestions", "entities", "open_topics" as JSON values; absent ones
// keep what the meeting's stored notes hold) become the meeting's notes
// record, announced as "notes stored" with origin Synced, so nothing
// queues it to be sent back. The field times are left as they are.
// Errors: "Failed to read synced notes: <reader's error>" and store_notes's
// row error, and then nothing was written. Call it after the pulled rows
// are committed.
std::expected<void, std::string> store_synced_notes(db::Connection& conn, std::string_view meeting_id,
                                                    const nlohmann::json& fields, std::string_view model);

// A pulled notes row (its members as device sync carries them:
// "meeting_id", "model", "summary", the lists as JSON values or their JSON
// text, "fields_updated_at", "updated_at") merged into the meeting's notes
// row: a meeting without notes takes the row whole; otherwise each of
// "summary", "decisions", "action_items", "open_topics" whose time in
// fields_updated_at is newer (byte by byte) than the stored one replaces
// the stored field, and the stored times take the newer of each. Answers
// whether anything was written. Announces nothing: the caller commits and
// then calls store_synced_notes. Errors name the step ("apply_note insert:
// <db error>", "apply_note field <name>: <db error>", "apply_note ts
// merge: <db error>"). Runs inside the caller's transaction.
std::expected<bool, std::string> merge_pulled_notes(db::Connection& conn, std::string_view meeting_id,
                                                    const nlohmann::json& row);

}  // namespace quil::meetings
