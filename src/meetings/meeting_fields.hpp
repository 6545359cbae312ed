// Single columns of one meeting row, read and written for the modules that
// work on a meeting without needing the whole record (the pipeline, the
// notes and naming steps): each is one statement on the caller's
// connection, inside whatever transaction the caller holds.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sqlite.hpp"
#include "util/error_kind.hpp"

namespace quil::meetings {

// Column 0 of the meeting's row for these text columns; nullopt for an
// unknown id, a NULL value or any store failure.
std::optional<std::string> meeting_user_id_of(db::Connection& conn, std::string_view meeting_id);
std::optional<std::string> meeting_project_of(db::Connection& conn, std::string_view meeting_id);
std::optional<std::string> meeting_date_of(db::Connection& conn, std::string_view meeting_id);
// The title as it is now (the user may have renamed the meeting since).
std::optional<std::string> meeting_title_of(db::Connection& conn, std::string_view meeting_id);

// duration_sec; nullopt for an unknown id, NULL or any store failure.
std::optional<int64_t> meeting_duration_sec_of(db::Connection& conn, std::string_view meeting_id);

// participants as stored; nullopt for an unknown id, NULL or any failure.
std::optional<std::string> meeting_participants_of(db::Connection& conn, std::string_view meeting_id);

// The stored audio path (none when NULL). Errors: "Query: <db error>" when
// the statement cannot be prepared, "Meeting not found: <db error>" for a
// failed read or an unknown id (the no-row error, of kind NotFound).
std::expected<std::optional<std::string>, CommandError> meeting_audio_path_of(db::Connection& conn,
                                                                             std::string_view meeting_id);

// audio_path and participants as stored (each nullopt when NULL); nullopt
// for an unknown id. Errors: the store's.
struct MeetingAudioAndParticipants {
  std::optional<std::string> audio_path;
  std::optional<std::string> participants;
};
db::Result<std::optional<MeetingAudioAndParticipants>> meeting_audio_and_participants(db::Connection& conn,
                                                                                       std::string_view meeting_id);

// audio_path and status, for deciding whether a run may start again.
struct MeetingRetryFields {
  std::optional<std::string> audio_path;
  std::string status;
};
// Errors as meeting_audio_path_of; a NULL status is "Meeting not found:
// <column error>".
std::expected<MeetingRetryFields, CommandError> meeting_retry_fields_of(db::Connection& conn,
                                                                       std::string_view meeting_id);

// Sets status 'processing' and nothing else. Errors: "Status update: <db error>".
std::expected<void, std::string> mark_meeting_processing(db::Connection& conn, std::string_view meeting_id);

// Replaces participants; a failure is ignored.
void set_meeting_participants(db::Connection& conn, std::string_view meeting_id, std::string_view participants);

// Replaces attendee_emails and organizer; a failure is ignored.
void set_meeting_attendees(db::Connection& conn, std::string_view meeting_id, std::string_view emails,
                           std::string_view organizer);

// Records when a Gmail draft of the meeting's follow-up mail was made
// (RFC 3339 text); a failure is ignored.
void set_meeting_followup_draft_at(db::Connection& conn, std::string_view meeting_id, std::string_view when);

// The title, or "無題の会議" when it is NULL, the id is unknown or the read fails.
std::string meeting_title_or_untitled(db::Connection& conn, std::string_view meeting_id);

// A live meeting whose recording is old enough to remove.
struct ExpiredAudio {
  std::string id;
  std::string path;
};

// Meetings outside the trash with an audio path, created at or before
// datetime(now, age_modifier) (SQLite's date modifier, "-30 days"), except
// those whose recording is still being written or read ("recording",
// "processing"). Unreadable rows are skipped. Errors: "Failed to prepare
// cleanup query: <db error>", "Failed to query expired meetings: <db error>".
std::expected<std::vector<ExpiredAudio>, std::string> expired_audio_rows(db::Connection& conn, std::string_view now,
                                                                         std::string_view age_modifier);

// Sets audio_path NULL. Returns the rows changed.
db::Result<int64_t> clear_meeting_audio_path(db::Connection& conn, std::string_view meeting_id);

// Records the meeting's local video: its path, size and duration (NULL when
// absent), with upload status 'local'. Returns the rows changed.
db::Result<int64_t> set_meeting_local_video(db::Connection& conn, std::string_view meeting_id,
                                            const std::string& video_path, int64_t size_bytes,
                                            std::optional<int64_t> duration_sec);

// date and participants as stored (each nullopt when NULL); nullopt for an
// unknown id, a value of another kind or any failure.
std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> meeting_date_and_participants(
    db::Connection& conn, std::string_view meeting_id);

}  // namespace quil::meetings
