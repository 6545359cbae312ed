#include "screen_recorder/local_videos.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "screen_recorder/gst_recorder.hpp"
#include "util/owned_threads.hpp"
#include "util/private_files.hpp"
#include "util/signal_stack.hpp"
#include "util/thread_name.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

extern char** environ;

namespace quil::screen_recorder {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kVideoOnly = ".video-only.mp4";

std::expected<fs::path, std::string> resolved_video_dir(const recordings::RecordingFolders& folders) {
  if (!folders.resolved()) return std::unexpected(std::string("app_data_dir: the application-data folder is not known"));
  return folders.video_dir();
}

int64_t birth_seconds(const fs::path& path) {
  struct statx info {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &info) != 0 || (info.stx_mask & STATX_BTIME) == 0) return 0;
  return info.stx_btime.tv_sec > 0 ? info.stx_btime.tv_sec : 0;
}

}  // namespace

std::expected<fs::path, CommandError> meeting_video_file(const recordings::RecordingFolders& folders,
                                                         std::string_view meeting_id, std::string_view suffix) {
  if (!util::is_uuid(meeting_id)) return std::unexpected(CommandError{ErrorKind::InvalidInput, std::string(kInvalidMeetingId)});
  auto dir = resolved_video_dir(folders);
  if (!dir) return std::unexpected(dir.error());
  fs::path file = *dir / (std::string(meeting_id) + std::string(suffix));
  if (auto checked = recordings::check_removable(folders, file); !checked) {
    return std::unexpected(CommandError{ErrorKind::NotPermitted, file.string() + ": " + checked.error()});
  }
  return file;
}

std::expected<std::string, CommandError> start_screen_recording(const recordings::RecordingFolders& folders,
                                                               std::string_view meeting_id, std::string_view app_class,
                                                               int64_t audio_elapsed_ms, bool screen_text) {
  auto dir = resolved_video_dir(folders);
  if (!dir) return std::unexpected(dir.error());
  if (auto made = util::ensure_private_folder(*dir); !made) return std::unexpected(CommandError("create video dir: " + made.error()));
  auto video_only = meeting_video_file(folders, meeting_id, kVideoOnly);
  if (!video_only) return std::unexpected(video_only.error());
  const RecordingRequest request{.meeting_id = std::string(meeting_id), .output_dir = *dir,
                                 .app_class = std::string(app_class), .audio_elapsed_ms = audio_elapsed_ms,
                                 .capture_screen_text = screen_text};
  if (!ScreenRecorder::shared().start_recording(request)) return std::unexpected(CommandError(std::string(kStartFailed)));
  return video_only->string();
}

std::expected<std::string, CommandError> stop_screen_recording(const recordings::RecordingFolders& folders,
                                                              std::string_view meeting_id) {
  (void)ScreenRecorder::shared().stop_recording();
  auto video_only = meeting_video_file(folders, meeting_id, kVideoOnly);
  if (!video_only) return std::unexpected(video_only.error());
  return video_only->string();
}

std::expected<std::vector<VideoRecordingInfo>, std::string> list_video_recordings(
    const recordings::RecordingFolders& folders) {
  auto dir = resolved_video_dir(folders);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  if (!fs::exists(*dir, ec)) return std::vector<VideoRecordingInfo>{};
  fs::directory_iterator entries(*dir, ec);
  if (ec) return std::unexpected("read video dir: " + ec.message());
  std::vector<VideoRecordingInfo> videos;
  for (const auto& entry : entries) {
    const fs::path& path = entry.path();
    if (path.extension() != ".mp4") continue;
    const std::string stem = path.stem().string();
    if (stem.empty() || stem.ends_with(".video-only") || !util::is_valid_utf8(stem)) continue;
    std::error_code size_ec;
    const uintmax_t size = fs::file_size(path, size_ec);  // follows links
    if (size_ec) continue;
    videos.push_back({stem, util::utf8_sanitize(path.string()), size, birth_seconds(path)});
  }
  std::ranges::stable_sort(videos, std::greater<>{}, &VideoRecordingInfo::created_at_secs);
  return videos;
}

uint64_t get_video_storage_bytes(const recordings::RecordingFolders& folders) {
  if (!folders.resolved()) return 0;
  std::error_code ec;
  fs::directory_iterator entries(folders.video_dir(), ec);
  if (ec) return 0;
  uint64_t total = 0;
  for (const auto& entry : entries) {
    struct stat info {};
    if (::stat(entry.path().c_str(), &info) == 0) total += static_cast<uint64_t>(info.st_size);
  }
  return total;
}

std::expected<void, CommandError> delete_video_recording(const recordings::RecordingFolders& folders,
                                                        std::string_view meeting_id) {
  auto file = meeting_video_file(folders, meeting_id, ".mp4");
  if (!file) return std::unexpected(file.error());
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(*file, ec))) return {};
  if (auto removed = recordings::remove_file(folders, *file); !removed) {
    return std::unexpected(CommandError("delete video: " + removed.error()));
  }
  return {};
}

std::expected<void, CommandError> reveal_video_in_file_manager(const recordings::RecordingFolders& folders,
                                                              std::string_view meeting_id) {
  auto file = meeting_video_file(folders, meeting_id, ".mp4");
  if (!file) return std::unexpected(file.error());
  const std::string folder = file->parent_path().string();
  std::vector<char*> argv = {const_cast<char*>("xdg-open"), const_cast<char*>(folder.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(CommandError(std::string("xdg-open: ") + std::strerror(rc)));
  // Reaped in the background, so it never lingers as a zombie; not waited for.
  util::reap_child_in_background(pid);
  return {};
}

}  // namespace quil::screen_recorder
