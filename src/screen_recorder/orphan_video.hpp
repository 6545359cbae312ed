// The screen recorder's video-only intermediates and how a meeting's video
// is finished: joined with the meeting's audio into <id>.mp4 (the mux), or
// after three failed attempts moved aside into the video folder's
// "quarantine" folder. At every start, cleanup_orphan_video_only finishes
// what the last run left: each remaining <id>.video-only.mp4 is removed
// (its final video exists, or its audio is gone), muxed again, or
// quarantined.
//
// Files (in the video folder, named after the meeting id): <id>.video-only.mp4,
// <id>.video-offset.txt (the video's start after the audio's, in ms),
// <id>.video-stats.txt, <id>.mux-attempts (the attempt count as decimal
// text). Removals go through the recordings-folder check; every failure is
// logged or ignored, never returned. Not for concurrent use on one meeting.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "db/db.hpp"
#include "recordings/folders.hpp"

namespace quil::screen_recorder {

// After this many failed mux attempts a meeting's video is quarantined.
inline constexpr uint32_t kMuxAttemptLimit = 3;

struct MuxRequest {
  std::filesystem::path video_only;
  std::filesystem::path audio;
  std::filesystem::path output;
  int64_t offset_ms = 0;  // the video starts this long after the audio
};

struct MuxOutcome {
  int code = 0;              // 0: done; otherwise one of the codes mux_code_name knows
  int64_t duration_sec = 0;  // of the final video; 0 when not known
};

// Joins a video-only file with the meeting's audio into the final video.
using VideoMuxer = std::function<MuxOutcome(const MuxRequest&)>;

// The screen recorder as the mux stops it first: whether it records, and
// its stop (0 finalized or nothing to stop, else not finalized).
struct RecorderStop {
  std::function<bool()> is_recording;
  std::function<int()> stop;
};

// What the video maintenance works on.
struct VideoMaintenance {
  recordings::RecordingFolders folders;
  db::DbState* db = nullptr;  // the meeting rows; none: rows are left alone
  // Empty: a video-only file that could be muxed is kept as it is for a later start.
  VideoMuxer mux;
  // Empty: no recorder to stop.
  RecorderStop recorder;
};

// The name the log gives a failed mux's code: 1 "could not remove stale
// output", 2 "no readable video track (file unfinalized?)", 3 "failed to
// add video track", 4 "video track insert failed", 5 "failed to create
// export session", 6 "export error", 7 "export did not complete", any
// other "unknown".
std::string_view mux_code_name(int code);

// The attempt count in <id>.mux-attempts; 0 when missing or unreadable.
uint32_t read_mux_attempts(const std::filesystem::path& video_dir, std::string_view meeting_id);
// Adds one (saturating), writes it back (a failed write is ignored) and answers it.
uint32_t bump_mux_attempts(const std::filesystem::path& video_dir, std::string_view meeting_id);

// Stops the recorder first; when it was recording and could not finalize
// its file, everything is kept and nothing is muxed. Then joins the
// meeting's video-only file with audio_path into <id>.mp4: on
// success removes the intermediates and stores the final video on the
// meeting row (video_path, video_size_bytes, video_duration_sec,
// video_upload_status 'local'); on failure counts the attempt and at the
// third quarantines the meeting's files. A missing video-only file, or
// one under 1,024 bytes (removed with its offset file), is not muxed.
void maybe_stop_and_mux(const VideoMaintenance& maintenance, std::string_view meeting_id,
                        const std::filesystem::path& audio_path);

// The start-up pass over every <id>.video-only.mp4 in the video folder:
// with <id>.mp4 present, it and its offset file are removed; below three
// attempts, muxed again when <id>.wav is in the recordings folder, else
// removed with its four sidecars; at three attempts, quarantined. When
// files were removed or quarantined, the Info line "screen_recorder: orphan
// video cleanup — removed <n> unrecoverable file(s)". Runs synchronously.
void cleanup_orphan_video_only(const VideoMaintenance& maintenance);

}  // namespace quil::screen_recorder
