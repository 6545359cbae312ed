// Small reads of a meeting's row that features above the records make on
// the caller's connection (inside whatever transaction the caller holds):
// whether it lies in the trash, and where its media files are.
//
// Thread-safety: none of their own; callers pass a connection they use
// alone (the shared one under its lock).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"

namespace quil::meetings {

// Whether the meeting lies in the trash; nullopt when there is no such
// meeting.
db::Result<std::optional<bool>> meeting_in_trash(db::Connection& conn, std::string_view meeting_id);

// The stored audio and video paths of a meeting, an empty path read as
// none.
struct MeetingMediaPaths {
  std::optional<std::string> audio_path;
  std::optional<std::string> video_path;
};
// nullopt when there is no such meeting.
db::Result<std::optional<MeetingMediaPaths>> read_meeting_media_paths(db::Connection& conn,
                                                                      std::string_view meeting_id);

}  // namespace quil::meetings
