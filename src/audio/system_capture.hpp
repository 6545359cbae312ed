// The computer's own sound (the other side of a call): the default output
// device's monitor as 16 kHz mono, buffered by one process-wide capturer
// and drained every 50 ms into a recording's system track by the
// "quil-system-audio" thread.
//
// The monitor hears everything the output device plays, this program's own
// sound included.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <span>
#include <string>
#include <vector>

#include "audio/clock.hpp"
#include "audio/track.hpp"
#include "pal/audio_system.hpp"
#include "util/spsc_ring.hpp"

namespace quil::audio {

// Gaps in the computer's sound shorter than this are timing jitter, not an
// outage (see run_system_audio_thread).
inline constexpr std::chrono::milliseconds kSystemOutage{200};

// Owns the monitor stream and its sample buffer (at most 480,000 samples,
// 30 s; when full, newer samples are dropped). start/stop/drain are meant
// for one thread at a time (the recording's system-audio thread);
// is_capturing and available_samples may be asked from any thread.
class SystemAudioCapturer {
 public:
  static constexpr size_t kBufferSamples = 480'000;
  static constexpr std::chrono::seconds kStartTimeout{5};

  // clock: when each buffer arrived (the steady clock in the application).
  explicit SystemAudioCapturer(pal::AudioSystem& audio, CaptureClock& clock = real_clock());
  ~SystemAudioCapturer();

  // Whether the audio server answers with a default output to monitor.
  bool check_permission();
  // Empties the buffer (nothing of an earlier recording is handed out
  // again) and starts the monitor; true when capturing, at once when it
  // already was. A start that takes over 5 s is given up, and the stream,
  // should it come up later, is stopped at once.
  bool start();
  void stop();
  bool is_capturing() const { return capturing_.load(); }
  size_t available_samples() const { return buffer_.size(); }
  // Moves up to out.size() samples out of the buffer; how many.
  size_t drain_samples(std::span<int16_t> out);
  // A run of buffers: the first since the last start begins one, and so
  // does every buffer that arrives kSystemOutage or more after the one
  // before it (the monitor brought nothing meanwhile, or this process
  // took nothing).
  struct Run {
    uint64_t from = 0;                // its first sample, counted from the start
    uint64_t to = 0;                  // the samples taken in all after its latest buffer
    Track::TimePoint first_arrival;   // when its first buffer arrived
    Track::TimePoint latest_arrival;  // when its latest buffer arrived
    // When its first sample was heard: the buffers' arrivals less the
    // samples from that sample to their ends, the earliest of them, so
    // buffers taken late do not move it.
    Track::TimePoint heard;
  };
  // The latest run since the last start; nullopt before any buffer.
  std::optional<Run> latest_run() const;
  // Samples drained since the last start.
  uint64_t drained() const { return drained_; }

 private:
  struct Attempt;
  // On the helper thread: opens and starts the output's monitor for one
  // attempt and hands it over, unless the start gave up waiting.
  static void open_monitor(pal::AudioSystem& audio, Attempt& attempt, pal::InputCallbacks callbacks);
  // Empties the buffer and the arrival records for a new start.
  void reset_counts();
  // The stream's callback: samples into the buffer, their arrival recorded.
  void take_samples(std::span<const int16_t> samples);

  pal::AudioSystem& audio_;
  CaptureClock& clock_;
  util::SpscRing<int16_t> buffer_;
  std::atomic<bool> capturing_{false};
  // The latest buffer and the run it belongs to, written by the callback
  // under a sequence count.
  std::atomic<uint32_t> last_seq_{0};
  std::atomic<uint64_t> last_taken_{0};
  std::atomic<int64_t> last_ns_{0};
  std::atomic<uint64_t> run_from_{0};
  std::atomic<int64_t> run_first_ns_{0};
  EarliestStart run_start_;  // when the run's first sample was heard, by its buffers
  uint64_t taken_ = 0;    // callback: samples the buffer took
  uint64_t drained_ = 0;  // drainer
  std::shared_ptr<Attempt> current_;
  std::unique_ptr<pal::InputStream> stream_;
};

// The process-wide capturer over the PulseAudio system.
SystemAudioCapturer& shared_system_audio();

// The plain-function contract over the shared capturer: 1 or 0 answers.
int32_t sac_check_permission();
int32_t sac_start();
void sac_stop();
int32_t sac_is_capturing();
int32_t sac_available_samples();
// Copies up to max samples into out and removes them; max must be >= 0.
int32_t sac_drain_samples(int16_t* out, int32_t max);
// 1 when another process records from a real input, 0 when none does, -1
// when the audio server cannot tell.
int32_t sac_other_process_using_mic_input();

// Up to limit samples of what is buffered now, drained in runs of 160,000
// samples into out (cleared first).
void drain_samples(SystemAudioCapturer& capturer, std::vector<int16_t>& out, uint64_t limit = UINT64_MAX);

// The thread body: start the capturer (failure: "Failed to start system
// audio capture. Check screen recording permission."), then every 50 ms
// append what it buffered to the system track, until running clears; then
// stop it and append what is left. The track keeps to the clock: its first
// sound is placed when it was heard, and sound that comes after the
// monitor brought nothing for a while (a suspended output) is placed
// likewise, the pause becoming silence; gaps under kSystemOutage are
// taken for timing jitter and left alone. Such a start (a run that begins
// on the track) stays in the capturer's buffer until kPlacementWindow
// after its first buffer arrived, by clock, and is placed where the
// earliest of its buffers says; the stop places it at once.
std::expected<void, std::string> run_system_audio_thread(SystemAudioCapturer& capturer, CaptureClock& clock,
                                                         const std::shared_ptr<std::atomic<bool>>& running,
                                                         Track& system);

}  // namespace quil::audio
