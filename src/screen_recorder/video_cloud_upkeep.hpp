// Keeping the cloud copies of meeting videos in order without the user:
// the start-up maintenance (interrupted uploads, legacy expiries, expired
// copies) and the upload retry, a pass every ten minutes over videos still
// only on this computer or whose last upload failed.
//
// Both block while they work (requests, uploads); callers run them on the
// task runtime's long work. Safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "screen_recorder/video_cloud.hpp"
#include <memory>
#include <mutex>

namespace quil::screen_recorder {

inline constexpr std::chrono::seconds kUploadRetryPeriod{600};
inline constexpr size_t kUploadRetryBatch = 5;
inline constexpr std::chrono::milliseconds kUploadRetryPause{500};

// One pass at start-up: under one store lock, interrupted uploads go back
// to "local" and legacy expiries are realigned; then the expiry sweep.
void startup_video_maintenance(const VideoCloudServices& services);

// Every expired cloud copy: its object is deleted (best effort, when the row
// has a key); with the local file still there only the cloud columns are
// cleared, otherwise all six video columns. Logs "video-maintenance:
// sweeping <n> expired video row(s)" when there are any.
void sweep_expired_videos(const VideoCloudServices& services);

// The meetings of one retry pass: candidates in order, leaving out those
// `skip` names and those whose local file is gone; at most `limit`.
std::vector<std::string> filter_upload_targets(const std::vector<VideoRow>& candidates,
                                               const std::function<bool(const std::string&)>& skip,
                                               size_t limit = kUploadRetryBatch);

// The retry's state between passes: the meetings whose upload did not end
// "uploaded" in the last pass sit out the next one, so a video that keeps
// failing is tried every other pass and leaves room for the others.
class VideoUploadRetry {
 public:
  // pause: between two uploads of a pass (injectable so tests do not wait).
  explicit VideoUploadRetry(VideoCloudServices services,
                            std::function<void(std::chrono::milliseconds)> pause = {});

  // One pass: signed out, nothing is sent and the skip set is kept;
  // otherwise up to five targets are uploaded one after another.
  void run_pass();

  // The meetings the next pass leaves out.
  std::set<std::string> skipped() const;

 private:
  VideoCloudServices services_;
  std::function<void(std::chrono::milliseconds)> pause_;
  mutable std::mutex mutex_;
  std::set<std::string> skip_;  // under mutex_
};

// Runs `after(delay, task)` with the retry's passes on a ten-minute beat
// from now: the first ten minutes from now, each next one at the next beat.
// A beat that fell due while a pass ran follows it at once (delay 0), so a
// slow pass is followed by passes back to back until the beat is caught up.
using RetryTimer = std::function<void(std::chrono::seconds, std::function<void()>)>;
using RetryClock = std::function<std::chrono::steady_clock::time_point()>;
void schedule_video_upload_retry(std::shared_ptr<VideoUploadRetry> retry, RetryTimer after, RetryClock now);

// schedule_video_upload_retry on the steady clock, once per process: a
// second call logs "video-upload-retry: already running, skipping
// duplicate spawn" and answers false.
bool spawn_video_upload_retry_task(std::shared_ptr<VideoUploadRetry> retry, RetryTimer after);

}  // namespace quil::screen_recorder
