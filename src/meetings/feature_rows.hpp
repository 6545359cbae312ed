// Small reads and writes of the meeting records that other features ask
// for: the signed-in user's row, where an imported meeting came from, and a
// meeting with its notes summary in clear. Each runs on a connection the
// caller holds (the shared one under its lock, or a private one) and takes
// no lock of its own.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "db/protected_text.hpp"

namespace quil::meetings {

// Adds the user's row unless one with that id exists (the e-mail of an
// existing row stays as it is).
db::Result<void> ensure_user_row(db::Connection& conn, std::string_view user_id, std::string_view email);

// Marks where a meeting came from ("import", "import_text", ...).
db::Result<void> set_meeting_source(db::Connection& conn, std::string_view meeting_id, std::string_view source);

// A meeting with its notes summary in clear, trashed or not.
struct MeetingWithSummary {
  std::string title;         // "" without one
  std::string meeting_type;  // "generic" without one
  std::string summary;       // "" without notes or summary
};

// Errors: the no-row error for an unknown meeting, the store's error, or
// the cipher's when the summary cannot be opened.
db::Result<MeetingWithSummary> read_meeting_with_summary(db::Connection& conn, std::string_view meeting_id);

// What a list of other records shows of the meetings they belong to.
struct MeetingHeading {
  std::string title;  // "" without one
  std::optional<std::string> date;
  bool in_trash = false;
};

// The headings of the given meetings, by id, in one read; ids with no
// meeting are absent. Errors: the store's error.
db::Result<std::map<std::string, MeetingHeading>> read_meeting_headings(db::Connection& conn,
                                                                         const std::vector<std::string>& meeting_ids);

// The notes' action_items in clear; none when the value is NULL. Errors:
// the no-row error when the meeting has no notes, the store's error, or the
// cipher's when the value cannot be opened.
db::Result<std::optional<std::string>> read_notes_action_items(db::Connection& conn, std::string_view meeting_id);

// Which notes each_notes_out_of_trash reads: those of meetings out of the
// trash, with the given notes columns opened in that order.
struct NotesSelection {
  std::vector<db::ProtectedColumn> columns;
  // Leave out rows whose first column, as stored, is NULL (NotNull) or also
  // '' or '[]' (NotEmptyList).
  enum class FirstColumn { Any, NotNull, NotEmptyList } first_column = FirstColumn::Any;
  std::optional<std::string> title_contains;  // the title holds this text (SQL LIKE)
  std::optional<std::string> date_from;       // m.date within [from, to], as text
  std::optional<std::string> date_to;
  enum class Order { NewestCreated, LatestDate } order = Order::NewestCreated;
  std::optional<int64_t> limit;
};

struct NotesOutOfTrash {
  std::string meeting_id;
  std::optional<std::string> title;
  std::optional<std::string> date;
  std::vector<std::optional<std::string>> values;  // the selected columns in clear
};

// Where a read failed: preparing it, stepping to the next row, or reading
// and opening a row's values.
struct NotesReadError {
  enum class Stage { Prepare, Query, Row } stage;
  db::DbError error;
};

// Calls each with every selected row in order; stops at the first failure.
std::expected<void, NotesReadError> each_notes_out_of_trash(db::Connection& conn, const NotesSelection& selection,
                                                            const std::function<void(NotesOutOfTrash&&)>& each);

// The e-mail of the first users row, as stored; none without a row or an
// e-mail.
db::Result<std::optional<std::string>> first_user_email(db::Connection& conn);

// A meeting with its latest notes' summary, decisions and action_items in
// clear (all none without notes), trashed or not. Errors: the no-row error
// for an unknown meeting, the store's error, or the cipher's.
struct MeetingWithNotesTexts {
  std::string title;  // "" without one
  std::optional<std::string> date;
  std::optional<std::string> summary, decisions, action_items;
};
db::Result<MeetingWithNotesTexts> read_meeting_with_notes_texts(db::Connection& conn, std::string_view meeting_id);

// The distinct non-empty attendee_emails texts of the given meetings out of
// the trash.
db::Result<std::vector<std::string>> attendee_emails_of(db::Connection& conn, const std::vector<std::string>& meeting_ids);

// How many of the user's meetings out of the trash were created since the
// SQLite time modifier (e.g. "-30 days" from now).
db::Result<int64_t> count_user_meetings_created_since(db::Connection& conn, std::string_view user_id,
                                                      std::string_view modifier);
// How many of the given meetings are the user's and out of the trash.
db::Result<int64_t> count_user_meetings_among(db::Connection& conn, std::string_view user_id,
                                              const std::vector<std::string>& meeting_ids);

}  // namespace quil::meetings
