// A meeting's generated notes: the one notes row per meeting, the fixed
// record the pages read it as, and the user's edits of single fields.
//
// Columns of the row (table notes): summary is plain text; decisions,
// action_items, key_numbers, suggestions, entities and open_topics are
// compact JSON arrays; raw_json is the whole MeetingNotes record;
// updated_at is the RFC 3339 time of the last change; fields_updated_at is
// a JSON object mapping a field name to the time of that field's last
// change, which device sync compares.
//
// Every one of these columns but updated_at and fields_updated_at holds
// the notes' text, so each is a protected column (db/protected_text.hpp):
// every write stores it encrypted when the connection carries the field
// key (plain otherwise, with the nonce cleared; refused while encryption
// is on without the key), and the read model decrypts it. An encrypted
// summary is not put into the minutes index (its row there keeps the title
// only). Storing a whole record is meetings/notes_store.hpp.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "meetings/meeting_notes.hpp"
#include "util/json.hpp"
#include "util/json_reader.hpp"

namespace quil::meetings {

// ---- the read model ----

struct FrontendActionItem {
  std::optional<std::string> owner;
  std::string task;
  std::optional<std::string> due;  // the deadline as stored (free text)
  bool done = false;
  bool operator==(const FrontendActionItem&) const = default;
};

struct FrontendTopic {
  std::string title;
  std::vector<std::string> bullets;
  bool operator==(const FrontendTopic&) const = default;
};

// A meeting's notes as the pages and team sharing see them.
struct FrontendNotes {
  std::vector<std::string> summary;  // paragraphs, or lines when there are none
  std::vector<std::string> decisions;
  std::vector<FrontendActionItem> action_items;
  std::vector<std::string> suggestions;
  std::vector<std::string> open_topics;
  std::vector<FrontendTopic> topics;
  bool operator==(const FrontendNotes&) const = default;
};

// Objects with every key, in field order (owner, task, due, done;
// title, bullets; summary, decisions, action_items, suggestions,
// open_topics, topics), null for an absent value.
OrderedJson to_json(const FrontendActionItem& item);
OrderedJson to_json(const FrontendTopic& topic);
OrderedJson to_json(const FrontendNotes& notes);

// Reads FrontendNotes from JSON text (shared meetings). Required: "summary",
// "decisions", "action_items", "suggestions", "open_topics"; "topics" may be
// missing. Each action item needs "task" and "done" ("owner", "due" may be
// missing or null); each topic needs "title" and "bullets". Other keys are
// ignored. A missing required key, a wrongly typed value or a key given
// twice makes the whole text unreadable.
util::JsonRead<FrontendNotes> read_frontend_notes(std::string_view text);
// The same, as one value inside a larger document (a shared meeting's row).
util::JsonRead<FrontendNotes> read_frontend_notes(util::JsonReader& in);

// The meeting's notes row as FrontendNotes, or nullopt when it has none.
// Never fails on content: a field whose stored text cannot be read (NULL,
// invalid JSON, an old or odd shape, a key given twice) is an empty list and
// the other fields are still read. Only a database failure is an error, and
// an encrypted field that cannot be opened (no key, wrong key, altered
// data), which fails the whole read rather than show an empty field that
// an edit could then save over the real one.
// Accepts both the shapes notes generation writes and those field edits
// write ("owner"/"assignee", "due"/"deadline", "topic"/"title",
// "key_points"/"bullets"). Safe on a read-only connection.
db::Result<std::optional<FrontendNotes>> get_meeting_notes(db::Connection& conn, std::string_view meeting_id);

// get_meeting_notes on the shared connection, under its lock. Errors:
// "Lock error: ..." and "Failed to get notes: <db error>", of the store's
// kind.
std::expected<std::optional<FrontendNotes>, CommandError> get_notes_for_meeting(db::DbState& state,
                                                                                std::string_view meeting_id);

// ---- field edits ----

// Replaces one field of the meeting's notes with the user's text. field is
// one of "summary" (stored unchanged), "decisions" ({"content": line} per
// entry line), "suggestions", "open_topics" (the entry lines) and
// "action_items" ({"due": null, "owner": null, "task": line} per entry
// line); entry lines are the value's lines, trimmed, blank ones dropped.
// Sets updated_at and the field's entry of fields_updated_at (others kept)
// to the same time, then announces "notes stored" (origin Edited, with the
// field's stored value and the merged time stamps; device sync queues an
// "update" from it). raw_json, the tracker and the minutes index are left
// as they were.
//
// Errors: "Unknown field: <field>" (InvalidInput, checked before the lock
// is taken), "Lock error: ..." (Storage), "Failed to update note field: <db
// error>" (the store's kind), and "Failed to update note field: no notes
// for meeting <id>" (NotFound) when the meeting has no notes row (nothing
// is then stamped or announced). Holds the shared connection's lock for the
// whole edit.
std::expected<void, CommandError> update_note_field(db::DbState& state, std::string_view meeting_id,
                                                    std::string_view field, std::string_view value);

// ---- command bodies ----
namespace cmd {

// get_notes_for_meeting {meetingId}: the FrontendNotes object, or null when
// the meeting has no notes, or the error text.
CommandResult get_notes_for_meeting(db::DbState& state, const std::string& meeting_id);

// update_note_field {meetingId, field, value}: null, or the error text.
CommandResult update_note_field(db::DbState& state, const std::string& meeting_id, const std::string& field,
                                const std::string& value);

}  // namespace cmd
}  // namespace quil::meetings
