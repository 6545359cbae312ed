#include "meetings/meeting_fields.hpp"

namespace quil::meetings {
namespace {

// Column 0 of the one row of sql bound to meeting_id, when it is text.
std::optional<std::string> text_of(db::Connection& conn, const char* sql, std::string_view meeting_id) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::nullopt;
  stmt->bind(1, meeting_id);
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return stmt->column_opt_text(0);
}

std::unexpected<std::string> field_error(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

std::optional<std::string> meeting_user_id_of(db::Connection& conn, std::string_view meeting_id) {
  return text_of(conn, "SELECT user_id FROM meetings WHERE id = ?1", meeting_id);
}

std::optional<std::string> meeting_project_of(db::Connection& conn, std::string_view meeting_id) {
  return text_of(conn, "SELECT project FROM meetings WHERE id = ?1", meeting_id);
}

std::optional<std::string> meeting_date_of(db::Connection& conn, std::string_view meeting_id) {
  return text_of(conn, "SELECT date FROM meetings WHERE id = ?1", meeting_id);
}

std::optional<std::string> meeting_title_of(db::Connection& conn, std::string_view meeting_id) {
  // Kept prepared: the task lists ask once for each meeting they show.
  auto stmt = conn.prepare_cached("SELECT title FROM meetings WHERE id = ?1");
  if (!stmt) return std::nullopt;
  (*stmt)->bind(1, meeting_id);
  auto row = (*stmt)->step();
  if (!row || !*row) return std::nullopt;
  return (*stmt)->column_opt_text(0);
}

std::optional<int64_t> meeting_duration_sec_of(db::Connection& conn, std::string_view meeting_id) {
  auto stmt = conn.prepare("SELECT duration_sec FROM meetings WHERE id = ?1");
  if (!stmt) return std::nullopt;
  stmt->bind(1, meeting_id);
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return stmt->column_opt_int(0);
}

std::optional<std::string> meeting_participants_of(db::Connection& conn, std::string_view meeting_id) {
  if (auto stmt = conn.prepare("SELECT participants FROM meetings WHERE id = ?1")) {
    if (auto row = stmt->bind(1, meeting_id).step(); row && *row) return stmt->column_opt_text(0);
  }
  return std::nullopt;
}

std::expected<std::optional<std::string>, CommandError> meeting_audio_path_of(db::Connection& conn,
                                                                              std::string_view meeting_id) {
  auto stmt = conn.prepare("SELECT audio_path FROM meetings WHERE id = ?1");
  if (!stmt) return field_error("Query: " + stmt.error().message());
  stmt->bind(1, meeting_id);
  auto row = stmt->step();
  if (!row) return field_error("Meeting not found: " + row.error().message());
  if (!*row) return std::unexpected(CommandError{ErrorKind::NotFound, "Meeting not found: " + db::DbError::no_rows().message()});
  return stmt->column_opt_text(0);
}

db::Result<std::optional<MeetingAudioAndParticipants>> meeting_audio_and_participants(db::Connection& conn,
                                                                                       std::string_view meeting_id) {
  auto stmt = conn.prepare("SELECT audio_path, participants FROM meetings WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, meeting_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  return MeetingAudioAndParticipants{stmt->column_opt_text(0), stmt->column_opt_text(1)};
}

std::expected<MeetingRetryFields, CommandError> meeting_retry_fields_of(db::Connection& conn,
                                                                        std::string_view meeting_id) {
  auto stmt = conn.prepare("SELECT audio_path, status FROM meetings WHERE id = ?1");
  if (!stmt) return field_error("Query: " + stmt.error().message());
  stmt->bind(1, meeting_id);
  auto row = stmt->step();
  if (!row) return field_error("Meeting not found: " + row.error().message());
  if (!*row) return std::unexpected(CommandError{ErrorKind::NotFound, "Meeting not found: " + db::DbError::no_rows().message()});
  db::RowReader r(*stmt);
  MeetingRetryFields out{.audio_path = r.opt_text(0), .status = r.text(1)};
  if (r.failed()) return field_error("Meeting not found: " + r.error().message());
  return out;
}

std::expected<void, std::string> mark_meeting_processing(db::Connection& conn, std::string_view meeting_id) {
  auto stmt = conn.prepare("UPDATE meetings SET status = 'processing' WHERE id = ?1");
  if (!stmt) return field_error("Status update: " + stmt.error().message());
  if (auto done = stmt->bind(1, meeting_id).run(); !done) return field_error("Status update: " + done.error().message());
  return {};
}

void set_meeting_participants(db::Connection& conn, std::string_view meeting_id, std::string_view participants) {
  if (auto stmt = conn.prepare("UPDATE meetings SET participants = ?1 WHERE id = ?2")) {
    (void)stmt->bind_all(participants, meeting_id).run();
  }
}

void set_meeting_attendees(db::Connection& conn, std::string_view meeting_id, std::string_view emails,
                           std::string_view organizer) {
  if (auto stmt = conn.prepare("UPDATE meetings SET attendee_emails = ?1, organizer = ?2 WHERE id = ?3")) {
    (void)stmt->bind_all(emails, organizer, meeting_id).run();
  }
}

void set_meeting_followup_draft_at(db::Connection& conn, std::string_view meeting_id, std::string_view when) {
  if (auto stmt = conn.prepare("UPDATE meetings SET followup_draft_at = ?1 WHERE id = ?2")) {
    (void)stmt->bind_all(when, meeting_id).run();
  }
}

std::string meeting_title_or_untitled(db::Connection& conn, std::string_view meeting_id) {
  constexpr std::string_view kUntitledMeeting = "無題の会議";
  auto stmt = conn.prepare("SELECT COALESCE(title, '無題の会議') FROM meetings WHERE id = ?1");
  if (!stmt) return std::string(kUntitledMeeting);
  stmt->bind(1, meeting_id);
  auto row = stmt->step();
  if (!row || !*row) return std::string(kUntitledMeeting);
  return stmt->column_text(0);
}

std::expected<std::vector<ExpiredAudio>, std::string> expired_audio_rows(db::Connection& conn, std::string_view now,
                                                                         std::string_view age_modifier) {
  // Live meetings old enough, except those whose recording is still being
  // written or read by the capture and the pipeline.
  auto stmt = conn.prepare(
      "SELECT id, audio_path FROM meetings WHERE audio_path IS NOT NULL AND audio_path != '' "
      "AND deleted_at IS NULL AND COALESCE(status, '') NOT IN ('recording', 'processing') "
      "AND created_at <= datetime(?1, ?2)");
  if (!stmt) return field_error("Failed to prepare cleanup query: " + stmt.error().message());
  stmt->bind_all(now, age_modifier);
  std::vector<ExpiredAudio> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return field_error("Failed to query expired meetings: " + row.error().message());
    if (!*row) return rows;
    db::RowReader r(*stmt);
    ExpiredAudio expired{.id = r.text(0), .path = r.text(1)};
    if (!r.failed()) rows.push_back(std::move(expired));
  }
}

db::Result<int64_t> clear_meeting_audio_path(db::Connection& conn, std::string_view meeting_id) {
  return conn.execute("UPDATE meetings SET audio_path = NULL WHERE id = ?1", meeting_id);
}

db::Result<int64_t> set_meeting_local_video(db::Connection& conn, std::string_view meeting_id,
                                            const std::string& video_path, int64_t size_bytes,
                                            std::optional<int64_t> duration_sec) {
  return conn.execute(
      "UPDATE meetings SET video_path = ?1, video_size_bytes = ?2, video_duration_sec = ?3, "
      "video_upload_status = 'local' WHERE id = ?4",
      video_path, size_bytes, duration_sec, std::string(meeting_id));
}

std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> meeting_date_and_participants(
    db::Connection& conn, std::string_view meeting_id) {
  auto stmt = conn.prepare("SELECT date, participants FROM meetings WHERE id = ?1");
  if (!stmt) return std::nullopt;
  stmt->bind(1, meeting_id);
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto date = stmt->required_opt_text(0);
  auto participants = stmt->required_opt_text(1);
  if (!date || !participants) return std::nullopt;
  return std::pair{std::move(*date), std::move(*participants)};
}

}  // namespace quil::meetings
