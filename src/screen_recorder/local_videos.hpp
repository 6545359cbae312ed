// The meeting videos kept on this computer and the page's direct control of
// the screen recorder: start, stop, list, size, reveal, delete.
//
// A meeting id from a page becomes part of a file name only when it is a
// canonical UUID; the file it names must lie in the video folder and not be
// a symbolic link (recordings::check_removable). Anything else is refused
// with "invalid meeting id" (InvalidInput) or "<path>: <why>"
// (NotPermitted) and touches nothing.
// Errors name the folder's trouble as "app_data_dir: <why>". Blocking;
// safe from any thread (never the UI thread: start and stop wait on the
// recorder).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "recordings/folders.hpp"
#include "util/error_kind.hpp"

namespace quil::screen_recorder {

inline constexpr std::string_view kInvalidMeetingId = "invalid meeting id";
inline constexpr std::string_view kStartFailed =
    "Failed to start screen recording — check Screen Recording permission";

// folder/<meeting id><suffix> once the id and the path pass the checks above.
std::expected<std::filesystem::path, CommandError> meeting_video_file(const recordings::RecordingFolders& folders,
                                                                      std::string_view meeting_id,
                                                                      std::string_view suffix);

struct VideoRecordingInfo {
  std::string meeting_id;
  std::string path;
  uint64_t size_bytes = 0;
  int64_t created_at_secs = 0;  // birth time; 0 when the file system keeps none
};

// Creates the video folder (0700) and starts the recorder for the meeting,
// filming the window of app_class (empty: a whole display). Answers the
// video-only file's path, or kStartFailed for any refusal of the recorder.
std::expected<std::string, CommandError> start_screen_recording(const recordings::RecordingFolders& folders,
                                                               std::string_view meeting_id, std::string_view app_class,
                                                               int64_t audio_elapsed_ms, bool screen_text);

// Stops the recorder (waiting for its file, at most 60 s), then answers the
// meeting's video-only path, whether or not it exists.
std::expected<std::string, CommandError> stop_screen_recording(const recordings::RecordingFolders& folders,
                                                              std::string_view meeting_id);

// The final videos (<id>.mp4, not the .video-only ones), newest first (a
// stable sort); a missing folder lists nothing. Error: "read video dir: <why>".
std::expected<std::vector<VideoRecordingInfo>, std::string> list_video_recordings(
    const recordings::RecordingFolders& folders);

// The sizes of everything directly in the video folder; 0 on any failure.
uint64_t get_video_storage_bytes(const recordings::RecordingFolders& folders);

// Removes the meeting's final video; a missing one is no error. Nothing
// else (video-only file, sidecars, row) is touched. "delete video: <why>".
std::expected<void, CommandError> delete_video_recording(const recordings::RecordingFolders& folders,
                                                        std::string_view meeting_id);

// Opens the video folder in the file manager (xdg-open, not waited for).
// Error: "xdg-open: <why>" when it cannot be started.
std::expected<void, CommandError> reveal_video_in_file_manager(const recordings::RecordingFolders& folders,
                                                              std::string_view meeting_id);

}  // namespace quil::screen_recorder
