#include "screen_recorder/video_files.hpp"

#include <array>
#include <string>

namespace quil::screen_recorder {
namespace {

constexpr std::array<std::string_view, 4> kSidecarSuffixes = {
    ".video-offset.txt", ".ocr-names.jsonl", ".screen-text.jsonl", ".video-stats.txt"};
constexpr std::array<std::string_view, 2> kVideoSuffixes = {".mp4", ".video-only.mp4"};

// A meeting id comes from the store, which device sync also fills, so it
// must not be able to name a file in another folder.
bool usable_in_file_name(std::string_view meeting_id) {
  return !meeting_id.empty() && meeting_id.find('/') == std::string_view::npos &&
         meeting_id.find('\0') == std::string_view::npos;
}

template <size_t N>
void append_named(std::vector<std::filesystem::path>& out, const std::filesystem::path& folder,
                  std::string_view meeting_id, const std::array<std::string_view, N>& suffixes) {
  if (!usable_in_file_name(meeting_id)) return;
  for (std::string_view suffix : suffixes) out.push_back(folder / (std::string(meeting_id) + std::string(suffix)));
}

void remove_each(const recordings::RecordingFolders& folders, const std::vector<std::filesystem::path>& paths) {
  for (const auto& path : paths) (void)recordings::remove_file(folders, path);
}

}  // namespace

std::vector<std::filesystem::path> sidecar_files(const std::filesystem::path& folder, std::string_view meeting_id) {
  std::vector<std::filesystem::path> paths;
  append_named(paths, folder, meeting_id, kSidecarSuffixes);
  return paths;
}

std::vector<std::filesystem::path> local_video_files(const recordings::RecordingFolders& folders,
                                                     std::string_view meeting_id) {
  std::vector<std::filesystem::path> paths;
  if (!folders.resolved()) return paths;
  append_named(paths, folders.video_dir(), meeting_id, kVideoSuffixes);
  append_named(paths, folders.video_dir(), meeting_id, kSidecarSuffixes);
  return paths;
}

void delete_sidecar_files(const recordings::RecordingFolders& folders, const std::filesystem::path& folder,
                          std::string_view meeting_id) {
  remove_each(folders, sidecar_files(folder, meeting_id));
}

void delete_local_video_files(const recordings::RecordingFolders& folders, std::string_view meeting_id) {
  remove_each(folders, local_video_files(folders, meeting_id));
}

}  // namespace quil::screen_recorder
