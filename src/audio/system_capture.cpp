#include "audio/system_capture.hpp"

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

SystemAudioCapturer::SystemAudioCapturer(pal::AudioSystem& audio) : audio_(audio), buffer_(kBufferSamples) {}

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
  first_arrival_ns_.store(0);
  first_start_.restart();
  last_seq_.store(0);
  last_ns_.store(0);
  taken_ = 0;
  drained_ = 0;
}

void SystemAudioCapturer::take_samples(std::span<const int16_t> samples) {
  const auto arrival = std::chrono::steady_clock::now();
  const int64_t now = arrival.time_since_epoch().count();
  taken_ += buffer_.push(samples);
  first_start_.offer(arrival, taken_);  // told before the first arrival is
  if (first_arrival_ns_.load(std::memory_order_relaxed) == 0) {
    first_length_.store(samples.size(), std::memory_order_relaxed);
    first_arrival_ns_.store(now, std::memory_order_release);
  }
  const uint32_t seq = last_seq_.load(std::memory_order_relaxed);
  last_seq_.store(seq + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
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

std::optional<std::pair<uint64_t, Track::TimePoint>> SystemAudioCapturer::last_arrival() const {
  for (;;) {
    const uint32_t before = last_seq_.load(std::memory_order_acquire);
    const uint64_t taken = last_taken_.load(std::memory_order_relaxed);
    const int64_t ns = last_ns_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (before % 2 != 0 || last_seq_.load(std::memory_order_relaxed) != before) continue;
    if (ns == 0) return std::nullopt;
    return std::pair{taken, Track::TimePoint(std::chrono::steady_clock::duration(ns))};
  }
}

std::optional<std::pair<Track::TimePoint, uint64_t>> SystemAudioCapturer::first_arrival() const {
  const int64_t arrival = first_arrival_ns_.load(std::memory_order_acquire);
  if (arrival == 0) return std::nullopt;
  const uint64_t length = first_length_.load();
  return std::pair{first_start_.end_of(Track::TimePoint(std::chrono::steady_clock::duration(arrival)), length), length};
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

void drain_samples(SystemAudioCapturer& capturer, std::vector<int16_t>& out) {
  out.clear();
  const size_t available = capturer.available_samples();
  if (available == 0) return;
  out.reserve(available);
  while (true) {
    const size_t at = out.size();
    out.resize(at + kDrainRun);
    const size_t got = capturer.drain_samples({out.data() + at, kDrainRun});
    out.resize(at + got);
    if (got < kDrainRun) break;
  }
}

std::expected<void, std::string> run_system_audio_thread(SystemAudioCapturer& capturer, CaptureClock& clock,
                                                         const std::shared_ptr<std::atomic<bool>>& running,
                                                         Track& system) {
  if (!capturer.start()) return std::unexpected("Failed to start system audio capture. Check screen recording permission.");
  system_capture_log()->info("system audio capture started (16kHz mono i16)");
  system_capture_log()->info("system audio capture thread running");
  std::vector<int16_t> drained;
  const auto append = [&] {
    if (drained.empty()) return;
    if (auto first = capturer.first_arrival()) system.align_first(first->first, first->second);
    // Everything the monitor brought is drained: it ends at the latest arrival.
    if (auto last = capturer.last_arrival(); last && last->first == capturer.drained()) {
      if (const uint64_t pad = system.catch_up(last->second, drained.size(), kSystemOutage); pad > 0) {
        system_capture_log()->info("system audio resumed after an outage (silence pad {} samples)", pad);
      }
    }
    system.append(drained);
  };
  while (running->load()) {
    drain_samples(capturer, drained);
    append();
    clock.sleep_for(std::chrono::milliseconds(50));
  }
  // What arrived after the last drain belongs to this recording too.
  capturer.stop();
  drain_samples(capturer, drained);
  append();
  system_capture_log()->info("system audio capture stopped");
  system_capture_log()->info("system audio capture thread stopped");
  return {};
}

}  // namespace quil::audio
