#include "audio/system_capture.hpp"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "util/owned_threads.hpp"
#include "util/log.hpp"
#include "util/thread_name.hpp"

namespace quil::audio {
namespace {

auto system_capture_log() { return util::logger("quil::audio"); }
constexpr size_t kDrainRun = 160'000;

}  // namespace

// One start: built on a helper thread so a hung audio server cannot hold
// the caller past the time-out. Whoever finishes last cleans up.
struct SystemAudioCapturer::Attempt {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool abandoned = false;
  std::atomic<bool> accepting{true};  // the callbacks may fill the buffer
  std::unique_ptr<pal::InputStream> stream;
  std::string error;
};

SystemAudioCapturer::SystemAudioCapturer(pal::AudioSystem& audio, CaptureClock& clock)
    : audio_(audio), clock_(clock), buffer_(kBufferSamples) {}

SystemAudioCapturer::~SystemAudioCapturer() { stop(); }

bool SystemAudioCapturer::check_permission() {
  auto probe = audio_.open_output_monitor({});
  if (!probe) {
    system_capture_log()->warn("[SystemAudioCapture] permission check failed: {}", probe.error().message());
    return false;
  }
  return true;
}

void SystemAudioCapturer::open_monitor(pal::AudioSystem& audio, Attempt& attempt, pal::InputCallbacks callbacks) {
  std::unique_ptr<pal::InputStream> stream;
  std::string error;
  if (auto opened = audio.open_output_monitor(std::move(callbacks)); !opened) {
    error = opened.error().message();
  } else if (auto started = (*opened)->start(); !started) {
    error = started.error().message();
  } else {
    stream = std::move(*opened);
  }
  std::lock_guard lock(attempt.mutex);
  if (attempt.abandoned) return;  // the late stream ends here, unheard
  attempt.stream = std::move(stream);
  attempt.error = std::move(error);
  attempt.done = true;
  attempt.done_cv.notify_all();
}

void SystemAudioCapturer::reset_counts() {
  buffer_.reset();
  last_seq_.store(0);
  last_ns_.store(0);
  run_start_.restart();
  taken_ = 0;
  drained_ = 0;
}

void SystemAudioCapturer::take_samples(std::span<const int16_t> samples) {
  const auto arrival = clock_.now();
  const int64_t now = arrival.time_since_epoch().count();
  const int64_t previous = last_ns_.load(std::memory_order_relaxed);
  const bool new_run = previous == 0 || std::chrono::steady_clock::duration(now - previous) >= kSystemOutage;
  const uint32_t seq = last_seq_.load(std::memory_order_relaxed);
  last_seq_.store(seq + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  if (new_run) {
    run_from_.store(taken_, std::memory_order_relaxed);
    run_first_ns_.store(now, std::memory_order_relaxed);
    run_start_.restart();
  }
  taken_ += buffer_.push(samples);
  run_start_.offer(arrival, taken_ - run_from_.load(std::memory_order_relaxed));
  last_taken_.store(taken_, std::memory_order_relaxed);
  last_ns_.store(now, std::memory_order_relaxed);
  last_seq_.store(seq + 2, std::memory_order_release);
}

bool SystemAudioCapturer::start() {
  if (capturing_.load()) return true;
  stream_.reset();  // a stream that failed earlier
  reset_counts();
  auto attempt = std::make_shared<Attempt>();
  pal::InputCallbacks callbacks;
  callbacks.on_i16 = [this, attempt = attempt.get()](std::span<const int16_t> samples) {
    if (!attempt->accepting.load()) return;
    if (samples.empty()) return;
    take_samples(samples);
  };
  callbacks.on_error = [this](const std::string& error) {
    system_capture_log()->warn("[SystemAudioCapture] stream stopped with error: {}", error);
    capturing_.store(false);
  };
  // The open may outlast the wait below; the helper owner joins it at
  // shutdown, so a late stream never outlives the application.
  auto opening = [this, attempt, callbacks = std::move(callbacks)](std::stop_token) mutable {
    open_monitor(audio_, *attempt, std::move(callbacks));
  };
  if (auto started = util::helper_threads().start("quil-sys-open", std::move(opening)); !started) {
    system_capture_log()->warn("[SystemAudioCapture] failed to start: {}", started.error());
    return false;
  }
  std::unique_lock lock(attempt->mutex);
  if (!attempt->done_cv.wait_for(lock, kStartTimeout, [&] { return attempt->done; })) {
    attempt->abandoned = true;
    attempt->accepting.store(false);
    system_capture_log()->warn("[SystemAudioCapture] start timed out");
    return false;
  }
  if (!attempt->stream) {
    system_capture_log()->warn("[SystemAudioCapture] failed to start: {}", attempt->error);
    return false;
  }
  stream_ = std::move(attempt->stream);
  current_ = attempt;
  capturing_.store(true);
  system_capture_log()->info("[SystemAudioCapture] capture started (16kHz mono)");
  return true;
}

void SystemAudioCapturer::stop() {
  if (!capturing_.load() && !stream_) return;
  stream_.reset();
  current_.reset();
  const bool was = capturing_.exchange(false);
  if (was) system_capture_log()->info("[SystemAudioCapture] capture stopped");
}

size_t SystemAudioCapturer::drain_samples(std::span<int16_t> out) {
  const size_t n = buffer_.pop(out);
  drained_ += n;
  return n;
}

std::optional<SystemAudioCapturer::Run> SystemAudioCapturer::latest_run() const {
  for (;;) {
    const uint32_t before = last_seq_.load(std::memory_order_acquire);
    const uint64_t from = run_from_.load(std::memory_order_relaxed);
    const uint64_t to = last_taken_.load(std::memory_order_relaxed);
    const int64_t first = run_first_ns_.load(std::memory_order_relaxed);
    const int64_t latest = last_ns_.load(std::memory_order_relaxed);
    const auto heard = run_start_.start();
    std::atomic_thread_fence(std::memory_order_acquire);
    if (before % 2 != 0 || last_seq_.load(std::memory_order_relaxed) != before) continue;
    if (latest == 0 || !heard) return std::nullopt;
    const auto at = [](int64_t ns) { return Track::TimePoint(std::chrono::steady_clock::duration(ns)); };
    return Run{from, to, at(first), at(latest), *heard};
  }
}

SystemAudioCapturer& shared_system_audio() {
  // Never destroyed: a start given up on may still finish on its helper
  // thread at exit.
  static auto* audio = pal::make_pulse_audio_system().release();
  static auto* capturer = new SystemAudioCapturer(*audio);
  return *capturer;
}

int32_t sac_check_permission() { return shared_system_audio().check_permission() ? 1 : 0; }
int32_t sac_start() { return shared_system_audio().start() ? 1 : 0; }
void sac_stop() { shared_system_audio().stop(); }
int32_t sac_is_capturing() { return shared_system_audio().is_capturing() ? 1 : 0; }
int32_t sac_available_samples() { return static_cast<int32_t>(shared_system_audio().available_samples()); }
int32_t sac_drain_samples(int16_t* out, int32_t max) {
  if (out == nullptr || max <= 0) return 0;
  return static_cast<int32_t>(shared_system_audio().drain_samples({out, static_cast<size_t>(max)}));
}
int32_t sac_other_process_using_mic_input() {
  static auto* audio = pal::make_pulse_audio_system().release();
  auto answer = audio->other_process_recording();
  if (!answer) return -1;
  return *answer ? 1 : 0;
}

void drain_samples(SystemAudioCapturer& capturer, std::vector<int16_t>& out, uint64_t limit) {
  out.clear();
  const uint64_t available = std::min<uint64_t>(capturer.available_samples(), limit);
  if (available == 0) return;
  out.reserve(available);
  while (out.size() < available) {
    const size_t at = out.size();
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kDrainRun, available - at));
    out.resize(at + want);
    const size_t got = capturer.drain_samples({out.data() + at, want});
    out.resize(at + got);
    if (got < want) break;
  }
}

namespace {

// The system thread's side of the track: moves what the capturer buffered
// onto it, placing each run that begins on the track.
class SystemTrackFeed {
 public:
  SystemTrackFeed(SystemAudioCapturer& capturer, CaptureClock& clock, Track& track)
      : capturer_(capturer), clock_(clock), track_(track) {}

  // One drain. final: the capture stopped, nothing more comes, so a run's
  // start waits no longer.
  void step(bool final) {
    const auto run = capturer_.latest_run();
    if (!run) return;
    if (run->from > capturer_.drained()) {
      // The rest of the run before comes first: in its place when it too
      // begins on the track, else after what the track holds.
      if (waiting_ && waiting_->from == capturer_.drained()) {
        place(*waiting_, run->from);
      } else {
        drain_samples(capturer_, drained_, run->from - capturer_.drained());
        track_.append(drained_);
      }
    }
    waiting_.reset();
    if (run->from == capturer_.drained()) {
      if (!final && clock_.now() - run->first_arrival < kPlacementWindow) {
        waiting_ = run;
        return;
      }
      place(*run, run->to);
      return;
    }
    drain_samples(capturer_, drained_, run->to - capturer_.drained());
    if (drained_.empty()) return;
    // Everything the run brought so far: it ends at the latest arrival.
    if (capturer_.drained() == run->to) {
      tell_pad(track_.catch_up(run->latest_arrival, drained_.size(), kSystemOutage));
    }
    track_.append(drained_);
  }

 private:
  // The run's samples up to to, from its first on, placed where its
  // buffers say that sample was heard.
  void place(const SystemAudioCapturer::Run& run, uint64_t to) {
    drain_samples(capturer_, drained_, to - capturer_.drained());
    if (drained_.empty()) return;
    const uint64_t length = drained_.size();
    const auto end = run.heard + duration_of_samples(length);
    if (track_.length() == 0) {
      track_.align_first(end, length);
    } else {
      tell_pad(track_.catch_up(end, length, kSystemOutage));
    }
    track_.append(drained_);
  }

  static void tell_pad(uint64_t pad) {
    if (pad > 0) system_capture_log()->info("system audio resumed after an outage (silence pad {} samples)", pad);
  }

  SystemAudioCapturer& capturer_;
  CaptureClock& clock_;
  Track& track_;
  std::vector<int16_t> drained_;
  std::optional<SystemAudioCapturer::Run> waiting_;  // a run that begins on the track, waiting for its place
};

}  // namespace

std::expected<void, std::string> run_system_audio_thread(SystemAudioCapturer& capturer, CaptureClock& clock,
                                                         const std::shared_ptr<std::atomic<bool>>& running,
                                                         Track& system) {
  if (!capturer.start()) return std::unexpected("Failed to start system audio capture. Check screen recording permission.");
  system_capture_log()->info("system audio capture started (16kHz mono i16)");
  system_capture_log()->info("system audio capture thread running");
  SystemTrackFeed feed(capturer, clock, system);
  while (running->load()) {
    feed.step(false);
    clock.sleep_for(std::chrono::milliseconds(50));
  }
  // What arrived after the last drain belongs to this recording too.
  capturer.stop();
  feed.step(true);
  system_capture_log()->info("system audio capture stopped");
  system_capture_log()->info("system audio capture thread stopped");
  return {};
}

}  // namespace quil::audio
