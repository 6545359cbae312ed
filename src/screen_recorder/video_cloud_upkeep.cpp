#include "screen_recorder/video_cloud_upkeep.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "util/log.hpp"

namespace quil::screen_recorder {
namespace {

auto upkeep_log() { return util::logger("quil::screen_recorder"); }

// Set once the retry has been started in this process; never reset.
std::atomic<bool> video_upload_retry_running{false};

bool video_file_present(const std::optional<std::string>& path) {
  if (!path) return false;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::status(*path, ec));
}

void clear_expired_row(const VideoCloudServices& services, const ExpiredVideoRow& row, bool local_copy) {
  auto held = services.db->lock();
  if (!held) return;
  auto done = local_copy ? meetings::clear_video_cloud_copy(**held, row.meeting_id)
                         : meetings::clear_meeting_video(**held, row.meeting_id);
  if (!done) upkeep_log()->warn("video-maintenance: expired-row clear failed for {}: {}", row.meeting_id, done.error().message());
}

}  // namespace

void startup_video_maintenance(const VideoCloudServices& services) {
  if (services.db == nullptr) return;
  if (auto held = services.db->lock(); !held) {
    upkeep_log()->warn("video-maintenance: DB lock error: {}", held.error().message());
  } else {
    reconcile_stuck_uploading(**held);
    realign_legacy_video_expiry(**held);
  }
  sweep_expired_videos(services);
}

void sweep_expired_videos(const VideoCloudServices& services) {
  if (services.db == nullptr) return;
  std::vector<ExpiredVideoRow> rows;
  if (auto held = services.db->lock(); !held) {
    upkeep_log()->warn("video-maintenance: DB lock error: {}", held.error().message());
  } else {
    rows = collect_expired_video_rows(**held);
  }
  if (rows.empty()) return;
  upkeep_log()->info("video-maintenance: sweeping {} expired video row(s)", rows.size());
  for (const ExpiredVideoRow& row : rows) {
    if (row.r2_video_key) delete_r2_object_best_effort(services.cloud, row.meeting_id);
    clear_expired_row(services, row, video_file_present(row.video_path));
  }
}

std::vector<std::string> filter_upload_targets(const std::vector<VideoRow>& candidates,
                                               const std::function<bool(const std::string&)>& skip, size_t limit) {
  std::vector<std::string> out;
  for (const VideoRow& row : candidates) {
    if (out.size() >= limit) break;
    if (skip && skip(row.meeting_id)) continue;
    if (!video_file_present(row.video_path)) continue;
    out.push_back(row.meeting_id);
  }
  return out;
}

VideoUploadRetry::VideoUploadRetry(VideoCloudServices services, std::function<void(std::chrono::milliseconds)> pause)
    : services_(std::move(services)), pause_(std::move(pause)) {
  if (!pause_) pause_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

std::set<std::string> VideoUploadRetry::skipped() const {
  std::lock_guard lock(mutex_);
  return skip_;
}

void VideoUploadRetry::run_pass() {
  if (services_.db == nullptr) return;
  if (!get_access_token(services_)) {
    upkeep_log()->info("video-upload-retry: not signed in, skipping tick");
    return;
  }
  std::vector<VideoRow> candidates;
  if (auto held = services_.db->lock(); !held) {
    upkeep_log()->warn("video-upload-retry: DB lock error: {}", held.error().message());
  } else {
    candidates = scan_video_upload_candidates(**held);
  }
  const std::set<std::string> skip = skipped();
  auto targets = filter_upload_targets(candidates, [&skip](const std::string& id) { return skip.contains(id); });
  if (targets.empty()) {
    std::lock_guard lock(mutex_);
    skip_.clear();
    return;
  }
  upkeep_log()->info("video-upload-retry: retrying {} meeting(s)", targets.size());
  std::set<std::string> failed;
  for (size_t i = 0; i < targets.size(); ++i) {
    upload_video_bg(services_, targets[i]);
    std::optional<std::string> status;
    if (auto held = services_.db->lock()) status = upload_status_of(**held, targets[i]);
    if (status != kUploadUploaded) failed.insert(targets[i]);
    if (i + 1 < targets.size()) pause_(kUploadRetryPause);
  }
  std::lock_guard lock(mutex_);
  skip_ = std::move(failed);
}

namespace {
// Arms the pass due at `due`; after it, the one a period later.
void schedule_retry_at(const std::shared_ptr<VideoUploadRetry>& retry, const RetryTimer& after, const RetryClock& now,
                       std::chrono::steady_clock::time_point due) {
  const auto left = std::chrono::ceil<std::chrono::seconds>(due - now());
  after(std::max(left, std::chrono::seconds(0)), [retry, after, now, due] {
    retry->run_pass();
    schedule_retry_at(retry, after, now, due + kUploadRetryPeriod);
  });
}
}  // namespace

void schedule_video_upload_retry(std::shared_ptr<VideoUploadRetry> retry, RetryTimer after, RetryClock now) {
  const auto start = now();
  schedule_retry_at(retry, after, now, start + kUploadRetryPeriod);
}

bool spawn_video_upload_retry_task(std::shared_ptr<VideoUploadRetry> retry, RetryTimer after) {
  if (video_upload_retry_running.exchange(true)) {
    upkeep_log()->info("video-upload-retry: already running, skipping duplicate spawn");
    return false;
  }
  schedule_video_upload_retry(std::move(retry), std::move(after), [] { return std::chrono::steady_clock::now(); });
  return true;
}

}  // namespace quil::screen_recorder
