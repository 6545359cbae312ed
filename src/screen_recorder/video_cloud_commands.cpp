#include "screen_recorder/video_cloud_commands.hpp"

#include <chrono>
#include <filesystem>

#include "util/json_fields.hpp"
#include "util/log.hpp"

namespace quil::screen_recorder {
namespace {

auto video_commands_log() { return util::logger("quil::screen_recorder"); }

int64_t video_now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

using VideoColumns = meetings::MeetingVideo;

// The row's video columns; nullopt for no row.
std::expected<std::optional<VideoColumns>, CommandError> read_video_columns(const VideoCloudServices& services,
                                                                           std::string_view meeting_id) {
  if (services.db == nullptr) return std::optional<VideoColumns>();
  auto held = services.db->lock();
  if (!held) return std::unexpected(CommandError{ErrorKind::Storage, "DB lock: " + held.error().message()});
  auto video = meetings::read_meeting_video(**held, meeting_id);
  if (!video) return std::unexpected(command_error(video.error()).prefixed("DB query: "));
  return *video;
}

bool video_file_readable(const std::optional<std::string>& path, uint64_t* size = nullptr) {
  if (!path) return false;
  std::error_code ec;
  auto status = std::filesystem::status(*path, ec);
  if (ec || !std::filesystem::exists(status)) return false;
  if (size != nullptr) {
    auto bytes = std::filesystem::file_size(*path, ec);
    *size = ec ? 0 : bytes;
  }
  return true;
}

// A local copy the page may play: a regular file with one name, directly
// in a recordings folder (the player's scheme serves nothing else). A row
// naming a file anywhere else is not offered, whatever lies there.
bool playable_local_video(const VideoCloudServices& services, const std::optional<std::string>& path,
                          uint64_t* size) {
  if (!path || !recordings::check_readable(services.folders, *path)) return false;
  return video_file_readable(path, size);
}

// A row's file that removal refuses only because it lies outside the
// recordings folders (not a link inside them): it was never ours to remove.
bool video_outside_recordings(const VideoCloudServices& services, const std::string& path) {
  if (!services.folders.resolved() || recordings::check_removable(services.folders, path)) return false;
  std::error_code ec;
  return !std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec));
}

// Runs one store step under the lock; its failure is ignored (the next
// pass finds the row as it was).
template <class Step>
void update_video_row_quietly(const VideoCloudServices& services, Step step) {
  if (auto held = services.db->lock()) (void)step(**held);
}

OrderedJson video_info_to_json(const VideoInfo& info) {
  return QUIL_JSON_FIELDS(info, src, duration_sec, size_bytes, location, expires_at, upload_status);
}

VideoCloudServices video_services_of(CallContext& c) {
  if (const auto* managed = c.try_state<VideoCloudServices>()) return *managed;
  VideoCloudServices services;
  services.db = c.try_state<db::DbState>();
  if (!c.paths().app_data.empty()) services.folders = recordings::RecordingFolders(c.paths().app_data);
  if (const auto* cloud = c.try_state<VideoCloud>()) services.cloud = *cloud;
  return services;
}

}  // namespace

std::expected<std::optional<VideoInfo>, CommandError> get_video_info(const VideoCloudServices& services,
                                                                    std::string_view meeting_id) {
  auto columns = read_video_columns(services, meeting_id);
  if (!columns) return std::unexpected(columns.error());
  if (!*columns) return std::optional<VideoInfo>();
  const VideoColumns& row = **columns;
  VideoInfo info{.duration_sec = static_cast<uint32_t>(row.duration_sec.value_or(0)),
                 .size_bytes = static_cast<uint64_t>(row.size_bytes.value_or(0)),
                 .expires_at = row.expires_at ? std::optional(std::to_string(*row.expires_at)) : std::nullopt,
                 .upload_status = row.upload_status};
  uint64_t file_size = 0;
  if (playable_local_video(services, row.path, &file_size)) {
    info.src = *row.path;
    info.location = "local";
    if (!row.size_bytes) info.size_bytes = file_size;
    return std::optional(info);
  }
  if (!row.r2_key) return std::optional<VideoInfo>();
  if (row.expires_at && *row.expires_at <= video_now_unix()) return std::optional<VideoInfo>();
  auto token = get_access_token(services);
  if (!token) return std::optional<VideoInfo>();
  // Opening a page only reads: a copy that does not answer now is not
  // playable now, and its row stays as it is (one failed read proves
  // nothing lasting, and an expiry written here would have the next start
  // delete the video).
  CloudCheck check = cloud_video_object_exists(services, *token, meeting_id);
  if (check.state != CloudObject::Exists) return std::optional<VideoInfo>();
  info.src = std::move(check.url);
  info.location = "cloud";
  return std::optional(info);
}

std::expected<VideoState, CommandError> get_video_state(const VideoCloudServices& services,
                                                       std::string_view meeting_id) {
  auto columns = read_video_columns(services, meeting_id);
  if (!columns) return std::unexpected(columns.error());
  if (!*columns) return VideoState{"none", std::nullopt};
  const VideoColumns& row = **columns;
  const bool expired = row.r2_key && row.expires_at && *row.expires_at <= video_now_unix();
  const std::optional<int64_t> expiry = row.r2_key ? row.expires_at : std::nullopt;
  if (video_file_readable(row.path)) {
    if (row.upload_status == kUploadUploading || row.upload_status == kUploadFailed) return VideoState{*row.upload_status, expiry};
    if (row.upload_status == kUploadUploaded && row.r2_key && !expired) return VideoState{"uploaded", expiry};
    return VideoState{"local", expiry};
  }
  if (expired) return VideoState{"expired", expiry};
  if (row.r2_key) return VideoState{"cloud", expiry};
  return VideoState{"none", std::nullopt};
}

std::expected<void, CommandError> delete_video(const VideoCloudServices& services, std::string_view meeting_id) {
  auto columns = read_video_columns(services, meeting_id);
  if (!columns) return std::unexpected(columns.error());
  if (!*columns) return {};
  const VideoColumns& row = **columns;
  if (row.path && video_outside_recordings(services, *row.path)) {
    video_commands_log()->warn("delete video: {} left in place: outside the recordings folders; only the record of it is cleared",
                               *row.path);
  } else if (video_file_readable(row.path) || (row.path && std::filesystem::is_symlink(*row.path))) {
    if (auto removed = recordings::remove_file(services.folders, *row.path); !removed) {
      return std::unexpected("delete video: " + removed.error());
    }
  }
  if (row.r2_key) {
    if (auto deleted = delete_cloud_video(services, meeting_id); !deleted) {
      return std::unexpected("delete video: " + deleted.error());
    }
  }
  if (row.empty()) return {};
  auto held = services.db->lock();
  if (!held) return std::unexpected(CommandError{ErrorKind::Storage, "DB lock: " + held.error().message()});
  auto done = meetings::clear_meeting_video(**held, meeting_id);
  if (!done) return std::unexpected(command_error(done.error()).prefixed("DB update: "));
  return {};
}

std::expected<VideoMigrateReport, CommandError> migrate_local_videos_to_cloud(const VideoCloudServices& services) {
  auto token = get_access_token(services);
  if (!token) return std::unexpected(CommandError{ErrorKind::NotPermitted, std::string(kMigrateNeedsSignIn)});
  if (services.db == nullptr) return VideoMigrateReport{};
  std::vector<VideoRow> rows;
  {
    auto held = services.db->lock();
    if (!held) return std::unexpected(CommandError{ErrorKind::Storage, "DB lock: " + held.error().message()});
    rows = collect_migratable_video_rows(**held);
  }
  VideoMigrateReport report;
  const size_t total = rows.size();
  for (size_t i = 0; i < rows.size() && i < kMigrateBatch; ++i) {
    const VideoRow& row = rows[i];
    if (!video_file_readable(row.video_path)) {
      update_video_row_quietly(services, [&](db::Connection& conn) { return meetings::clear_video_path(conn, row.meeting_id); });
      ++report.migrated;
      continue;
    }
    CloudCheck check = cloud_video_object_exists(services, *token, row.meeting_id);
    if (check.state == CloudObject::Exists) {
      if (auto removed = recordings::remove_file(services.folders, row.video_path); !removed) {
        video_commands_log()->warn("video-migrate: remove '{}' failed: {}", row.video_path, removed.error());
        ++report.failed;
        continue;
      }
      update_video_row_quietly(services, [&](db::Connection& conn) { return meetings::clear_video_path(conn, row.meeting_id); });
      video_commands_log()->info("video-migrate: {} is now cloud-only", row.meeting_id);
      ++report.migrated;
    } else if (check.state == CloudObject::Gone) {
      video_commands_log()->warn(
          "video-migrate: R2 object for {} is gone — requeueing upload instead of deleting the local copy",
          row.meeting_id);
      update_video_row_quietly(services,
                               [&](db::Connection& conn) { return meetings::requeue_video_upload(conn, row.meeting_id); });
      ++report.failed;
    } else {
      video_commands_log()->warn("video-migrate: could not verify R2 object for {}, skipping", row.meeting_id);
      ++report.failed;
    }
  }
  if (auto held = services.db->lock()) {
    report.remaining = collect_migratable_video_rows(**held).size();
  } else {
    report.remaining = total > report.migrated ? total - report.migrated : 0;
  }
  return report;
}

void register_video_cloud_commands(CommandTable& table) {
  table.when_done("get_video_info", kStore | kFiles, [](CallContext& c) -> CommandResult {
    auto info = get_video_info(video_services_of(c), c.arg<std::string>("meetingId"));
    if (!info) return std::unexpected(info.error());
    return *info ? video_info_to_json(**info) : OrderedJson(nullptr);
  });
  table.when_done("get_video_state", kStore | kFiles, [](CallContext& c) -> CommandResult {
    auto state = get_video_state(video_services_of(c), c.arg<std::string>("meetingId"));
    if (!state) return std::unexpected(state.error());
    OrderedJson out;
    out["state"] = state->state;
    out["expires_at"] = state->expires_at ? OrderedJson(std::to_string(*state->expires_at)) : OrderedJson(nullptr);
    return out;
  });
  table.when_done("upload_video", kStore | kFiles, [](CallContext& c) -> CommandResult {
    upload_video_bg(video_services_of(c), c.arg<std::string>("meetingId"));
    return OrderedJson(nullptr);
  });
  table.when_done("delete_video", kStore | kFiles, [](CallContext& c) -> CommandResult {
    if (auto deleted = delete_video(video_services_of(c), c.arg<std::string>("meetingId")); !deleted) {
      return std::unexpected(deleted.error());
    }
    return OrderedJson(nullptr);
  });
  table.when_done("migrate_local_videos_to_cloud", kStore | kFiles, [](CallContext& c) -> CommandResult {
    auto report = migrate_local_videos_to_cloud(video_services_of(c));
    if (!report) return std::unexpected(report.error());
    OrderedJson out;
    out["migrated"] = report->migrated;
    out["failed"] = report->failed;
    out["remaining"] = report->remaining;
    return out;
  });
}

}  // namespace quil::screen_recorder
