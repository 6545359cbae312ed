// Removal of a meeting's screen-recording files from the video folder
// (<application data>/recordings/video): the final video, the video-only
// intermediate and the four sidecars the recorder and the text sampler
// write beside them, each named after the meeting id.
//
// Removal is best effort: a missing file or a failed removal is ignored.
// Every file passes the recordings-folder check first (recordings/folders.hpp),
// and a meeting id that is not a plain file-name part (it holds "/" or a
// NUL) names no file. Safe to call from any thread.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "recordings/folders.hpp"

namespace quil::screen_recorder {

// In folder, id + ".video-offset.txt", ".ocr-names.jsonl",
// ".screen-text.jsonl" and ".video-stats.txt", in this order; none for an
// id that is not a plain file-name part.
std::vector<std::filesystem::path> sidecar_files(const std::filesystem::path& folder, std::string_view meeting_id);

// id + ".mp4" and id + ".video-only.mp4" in the video folder, then the
// sidecars there; none when the folders are not resolved.
std::vector<std::filesystem::path> local_video_files(const recordings::RecordingFolders& folders,
                                                     std::string_view meeting_id);

// Removes sidecar_files(folder, meeting_id), in order.
void delete_sidecar_files(const recordings::RecordingFolders& folders, const std::filesystem::path& folder,
                          std::string_view meeting_id);

// Removes local_video_files(folders, meeting_id), in order.
void delete_local_video_files(const recordings::RecordingFolders& folders, std::string_view meeting_id);

}  // namespace quil::screen_recorder
