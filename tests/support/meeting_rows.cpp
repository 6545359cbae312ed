#include "support/meeting_rows.hpp"

#include <gtest/gtest.h>

namespace quil::testing {

void insert_meeting_row(db::Connection& conn, const MeetingRow& row) {
  auto inserted = conn.execute(
      "INSERT INTO meetings (id, status, title, date, duration_sec, audio_path, video_path, r2_video_key, "
      "deleted_at, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, COALESCE(?10, CURRENT_TIMESTAMP))",
      row.id, row.status, row.title, row.date, row.duration_sec, row.audio_path, row.video_path, row.r2_video_key,
      row.deleted_at, row.created_at);
  if (!inserted) ADD_FAILURE() << "insert meeting " << row.id << ": " << inserted.error().message();
}

}  // namespace quil::testing
