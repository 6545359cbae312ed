// The meeting microphone's stream, shared by the plain and the voice-armed
// capture threads: the default input device in its own configuration, the
// real-time callbacks that turn each buffer into a 16 kHz mono chunk, and
// the stall watch that rebuilds a stream which stopped delivering.
//
// The data callback counts the buffer, drops it while the recording is not
// running or another stream feeds the sink, converts it
// (audio/convert.hpp) and hands the chunk to the ChunkSink. It takes no
// lock and, after the first buffers, allocates nothing; the sink must do
// the same. The error callback logs the audio system's text and flags the
// stream as failed unless the recording stopped or the stream is being
// rebuilt.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "audio/clock.hpp"
#include "audio/convert.hpp"
#include "audio/track.hpp"
#include "pal/audio_system.hpp"

namespace quil::audio {

// The default input device, or "no audio input device available" /
// "failed to get default input config: {}".
std::expected<pal::InputDevice, std::string> acquire_mic_device_and_config(pal::AudioSystem& audio);

// Where a stream's 16 kHz mono chunks go, on the audio system's thread.
using ChunkSink = std::function<void(std::span<const int16_t>)>;

// The log texts of one kind of capture thread.
struct MicTexts {
  const char* prefix;             // "capture" or "capture(armed)"
  const char* stream_error;       // "capture audio stream error: {}"
  const char* start_failed;       // "failed to start input stream: {}"
  const char* rebuilt_play_failed;
};
extern const MicTexts kPlainMicTexts;
extern const MicTexts kArmedMicTexts;

// The counter and flags a stream's callbacks share with its thread.
struct MicStreamFlags {
  // While a stalled stream hands over to its successor, both listen to the
  // source: the first of them to bring a buffer keeps the sink, and the
  // other's buffers (copies of the same sound) are dropped.
  static constexpr uint32_t kHandingOver = 0;

  std::atomic<uint64_t> callbacks{0};
  std::atomic<bool> stream_error{false};
  std::atomic<bool> rebuilding{false};
  std::atomic<uint32_t> streams{0};  // streams built; each is numbered by this count, from 1
  std::atomic<uint32_t> feeder{1};   // the number of the stream whose buffers reach the sink, or kHandingOver
};

// A built, not yet started stream on device with the callbacks above,
// numbered by flags->streams; only while it is flags->feeder (or claims a
// handover) do its buffers reach the sink.
// Errors: "unsupported mic sample format: {}", "failed to build f32 input
// stream: {}", "failed to build i16 input stream: {}".
std::expected<std::unique_ptr<pal::InputStream>, std::string> build_mic_stream(
    pal::AudioSystem& audio, const pal::InputDevice& device, std::shared_ptr<std::atomic<bool>> running, ChunkSink sink,
    std::shared_ptr<NoiseProcessor> denoiser, std::shared_ptr<MicStreamFlags> flags, const MicTexts& texts);

// One thread's microphone: the live stream and its stall state.
class MicStream {
 public:
  MicStream(pal::AudioSystem& audio, CaptureClock& clock, std::shared_ptr<std::atomic<bool>> running,
            std::shared_ptr<const Track> system, const MicTexts& texts, ChunkSink sink,
            std::shared_ptr<NoiseProcessor> denoiser = nullptr);
  ~MicStream();

  // Acquires the device, logs it, builds and starts the stream.
  std::expected<void, std::string> start();

  struct Check {
    bool stall_began = false;  // this check found a new stall
    bool recovered = false;    // a stall ended; gap is what the system track grew meanwhile
    uint64_t gap = 0;
    bool lost = false;         // stalled for over 60 s: give up
  };
  // One liveness check (the callers make one every 200 ms). A stream that
  // has delivered nothing since the recording started is a quiet source,
  // not a stall (unless it failed). One that delivered and then brought
  // nothing, or failed, on three checks in a row is stalled and rebuilt
  // after a back-off of 500 ms doubling to 8 s; while_waiting runs after
  // every 50 ms of that wait. The stalled stream stays open through the
  // wait, so a source that resumes meanwhile ends the stall without a
  // rebuild. A stall may be only a source that paused (one that delivers
  // in bursts), so nothing the source brings while the stream is replaced
  // is lost: the stalled stream (unless it failed) listens on while its
  // successor starts and for 200 ms after, and whichever of the two brings
  // sound first is kept; when neither does, the successor takes over.
  // on_stall runs when a stall is declared, before that wait: buffers the
  // source brings during it come after the outage.
  Check check(const std::function<void()>& while_waiting, const std::function<void()>& on_stall = {});

  // Drops the stream and logs that it stopped.
  void stop();

 private:
  void rebuild(const std::function<void()>& while_waiting);
  void hand_over(std::unique_ptr<pal::InputStream> successor, const std::function<void()>& while_waiting);

  pal::AudioSystem& audio_;
  CaptureClock& clock_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::shared_ptr<const Track> system_;
  const MicTexts& texts_;
  ChunkSink sink_;
  std::shared_ptr<NoiseProcessor> denoiser_;
  std::shared_ptr<MicStreamFlags> flags_ = std::make_shared<MicStreamFlags>();
  std::unique_ptr<pal::InputStream> stream_;
  uint32_t number_ = 0;  // stream_'s number (MicStreamFlags::streams)
  uint64_t last_count_ = 0;
  uint32_t stalls_ = 0;
  std::optional<CaptureClock::time_point> stall_start_;
  uint64_t system_at_stall_ = 0;
  std::chrono::milliseconds backoff_{500};
};

}  // namespace quil::audio
