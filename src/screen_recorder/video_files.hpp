// Removal of a meeting's screen-recording files from the video folder
// (<application data>/recordings/video): the final video, the video-only
// intermediate and the four sidecars the recorder and the text sampler
// write beside them, each named after the meeting id.
//
// Removal is best effort: a missing file or a failed removal is ignored.
// Every file passes the recordings-folder check first (recordings/folders.hpp),
// and a meeting id that is not a plain file-name part (it holds "/" or a
// NUL) removes nothing. Safe to call from any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "recordings/folders.hpp"

namespace quil::screen_recorder {

// Removes, in folder, id + ".video-offset.txt", ".ocr-names.jsonl",
// ".screen-text.jsonl" and ".video-stats.txt", in this order.
void delete_sidecar_files(const recordings::RecordingFolders& folders, const std::filesystem::path& folder,
                          std::string_view meeting_id);

// Removes id + ".mp4" and id + ".video-only.mp4" from the video folder, then
// the sidecars there. Does nothing when the folders are not resolved.
void delete_local_video_files(const recordings::RecordingFolders& folders, std::string_view meeting_id);

}  // namespace quil::screen_recorder
