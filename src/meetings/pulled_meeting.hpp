// A meeting row pulled from another device, merged into the local row by
// its owner. Device sync decides what wins; these functions only read and
// write the meeting records, inside the caller's transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"

namespace quil::meetings {

struct PulledMeeting {
  std::string id;
  std::optional<std::string> user_id;
  std::optional<std::string> title;
  std::optional<std::string> date;
  std::optional<int64_t> duration_sec;
  std::string status;
  std::optional<std::string> participants;
  std::optional<std::string> device_id;
  std::string updated_at;
  std::optional<std::string> deleted_at;
  std::optional<std::string> created_at;
};

// What a pulled row is merged against: the local row's time, status and
// trash mark.
struct LocalMeetingStamp {
  std::string updated_at;
  std::string status;
  bool trashed = false;
};

// The local row of meeting_id; none when it is not here.
db::Result<std::optional<LocalMeetingStamp>> local_meeting_stamp(db::Connection& conn, std::string_view meeting_id);

// Who owns meeting_id here: none when the meeting is not here, a null
// inner value for a meeting of this device's own with no owner.
db::Result<std::optional<std::optional<std::string>>> meeting_owner_id(db::Connection& conn,
                                                                      std::string_view meeting_id);

// Inserts the pulled meeting (and its owner's user row when missing).
db::Result<void> insert_pulled_meeting(db::Connection& conn, const PulledMeeting& m);

// Takes the pulled row's fields with status as the merged status; the trash
// mark is left to the trash's owner.
db::Result<void> update_pulled_meeting(db::Connection& conn, const PulledMeeting& m, std::string_view status);

// Raises the local status only (the pulled row is older).
db::Result<void> set_pulled_meeting_status(db::Connection& conn, std::string_view meeting_id, std::string_view status);

}  // namespace quil::meetings
