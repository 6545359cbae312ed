// Meeting rows written straight into a test store, with every column the
// trash, the purges and the retention clean-up look at, so no device-sync
// change is queued for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/db.hpp"

namespace quil::testing {

struct MeetingRow {
  std::string id;
  std::optional<std::string> status = "ready";
  std::optional<std::string> title;
  std::optional<std::string> date;
  std::optional<int64_t> duration_sec;
  std::optional<std::string> audio_path;
  std::optional<std::string> video_path;
  std::optional<std::string> r2_video_key;
  std::optional<std::string> deleted_at;
  std::optional<std::string> created_at;  // SQLite's CURRENT_TIMESTAMP when absent
};

// Inserts the row; fails the calling test on error.
void insert_meeting_row(db::Connection& conn, const MeetingRow& row);

}  // namespace quil::testing
