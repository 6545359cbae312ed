// Reads and writes of single notes fields for the post-recording steps
// (earlier meetings' context, speaker renames): each runs on the caller's
// connection, inside whatever transaction the caller holds.
#pragma once

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/protected_text.hpp"
#include "db/sqlite.hpp"
#include "meetings/meeting_notes.hpp"
#include "util/error_kind.hpp"

namespace quil::meetings {

// decisions and action_items, in clear, of the (at most three) latest
// finished meetings ("ready", or "done" for older rows) of the project other
// than exclude_meeting_id and outside the trash, newest date first. One
// entry a row: nullopt when a field is NULL or cannot be opened. A failed
// read ends the list; a statement that cannot be prepared gives none.
std::vector<std::optional<std::pair<std::string, std::string>>> recent_project_notes_lists(
    db::Connection& conn, std::string_view project, std::string_view exclude_meeting_id);

// The notes' action_items as plain text; none when the meeting has no
// notes row, the value is NULL, or it cannot be read (an encrypted value
// without its key among them).
std::optional<std::string> stored_notes_action_items(db::Connection& conn, std::string_view meeting_id);

// Stores action_items (sealed while the key is loaded) and stamps
// updated_at with now.
db::Result<void> write_notes_action_items(db::Connection& conn, std::string_view meeting_id, std::string_view text,
                                          const std::string& now);

// Inserts the meeting's notes row (a fresh id) or, when it has one,
// replaces its model and texts and stamps created_at. texts follow the
// columns of fields, sealed by them while the key is loaded.
db::Result<void> upsert_notes_row(db::Connection& conn, const db::ProtectedFields& fields, std::string_view meeting_id,
                                  std::string_view model,
                                  std::initializer_list<std::optional<std::string_view>> texts);

// The raw_json of the meeting's notes row, in clear: nullopt when the
// meeting has no notes row, an empty inner value when its raw_json is NULL.
// Errors: the store's (and a sealed value that cannot be opened).
db::Result<std::optional<std::optional<std::string>>> read_notes_raw_json(db::Connection& conn,
                                                                          std::string_view meeting_id);

// Why a meeting's notes could not be loaded, so callers choose their own
// words by reason. message() is the whole text: "Failed to load notes:
// <db error>" (Store; NoRow gives the no-row error), "No notes found for
// this meeting" (NoNotes: raw_json NULL), "Failed to parse notes JSON:
// <reader's error>" (Unreadable). detail is the store's or the reader's
// error (empty for NoNotes).
struct NotesLoadError {
  enum class Reason { Store, NoRow, NoNotes, Unreadable };
  Reason reason = Reason::Store;
  std::string detail;
  std::string message() const;
};
// NoRow and NoNotes NotFound, Store Storage, Unreadable Other.
ErrorKind error_kind(const NotesLoadError& error);
// What a page tells apart: NoRow and NoNotes "no_notes", Unreadable
// "notes_unreadable", Store "" (its kind says it).
std::string error_code(const NotesLoadError& error);

// The meeting's whole notes record, read from raw_json in clear.
std::expected<MeetingNotes, NotesLoadError> load_notes(db::Connection& conn, std::string_view meeting_id);

// The notes row's per-field change times (fields_updated_at) as an object;
// empty when there is no row, no stamps, or they cannot be read (a log line
// says so: the next merge starts afresh).
nlohmann::json read_notes_field_stamps(db::Connection& conn, std::string_view meeting_id);

// Sets updated_at and fields_updated_at (JSON text) of the meeting's notes.
db::Result<void> stamp_notes_row(db::Connection& conn, std::string_view meeting_id, const std::string& now,
                                 const std::string& fields_updated_at);

// Meetings whose notes list entities, other than those in except:
// (meeting id, raw_json in clear) of each whose entities, in clear, are
// neither empty nor "[]". Errors: "backfill prepare: <db error>",
// "backfill row: <db error>" (a failed read, or a value that cannot be opened).
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> notes_listing_entities(
    db::Connection& conn, const std::vector<std::string>& except);

}  // namespace quil::meetings
