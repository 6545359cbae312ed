// The capture sources of two-way translation, each delivering 16-bit mono
// 24 kHz chunks to a translation session's audio input without ever
// waiting on it (a full channel drops the chunk):
//
//   MicCapture         the default microphone (the user's voice), on a
//                      thread "quil-mic-capt" that holds the stream; in
//                      the stream's callback: to float, mono (the mean of
//                      each whole frame), 1,024-sample blocks through the
//                      resampler, 2,400-sample (100 ms) chunks out
//   SystemAudioPump    the platform's system-audio capture; 24 kHz chunks
//                      pass unchanged, others go through a resampler built
//                      for their rate, in 1,024-sample blocks
//   QuilSpeakerReader  the virtual-speaker ring (48 kHz frames of 480), on
//                      a thread "quil-speaker-rd" that polls every 2 ms
//                      when the ring is empty; each frame -> about 240
//                      samples
//
// Samples short of a block wait for the next buffer; a chunk at a rate for
// which no resampler can be built is dropped, never passed on at the wrong
// pitch. State shared with a real-time callback sits behind a mutex the
// callback only tries to take (busy: the buffer is dropped). start and
// stop run on the caller's thread; stop joins what start started.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "pal/audio_system.hpp"
#include "pal/services.hpp"
#include "translation/openai_rt.hpp"
#include "translation/resample.hpp"
#include "util/channel.hpp"

namespace quil::translation {

using AudioSink = util::Sender<AudioChunk>;

// The state a microphone callback works on.
struct CaptureShared {
  SincResampler resampler;  // device rate -> 24 kHz, chunk 1,024
  std::vector<float> pending;
  std::vector<float> out;
  AudioSink sink;
  // Accumulates mono samples at the device rate, resamples whole blocks and
  // offers every 2,400 resampled samples to the sink.
  void push_mono(std::span<const float> mono);
};

class MicCapture {
 public:
  explicit MicCapture(pal::AudioSystem& audio) : audio_(&audio) {}
  ~MicCapture() { stop(); }
  MicCapture(const MicCapture&) = delete;
  MicCapture& operator=(const MicCapture&) = delete;

  // Returns once the thread runs; a missing device or a stream that fails
  // shows only in the log (the session then hears nothing). Errors:
  // "already running", "failed to spawn thread: <reason>".
  std::expected<void, std::string> start(AudioSink sink);
  void stop();
  bool running() const { return running_->load(); }

 private:
  pal::AudioSystem* audio_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

class SystemAudioPump {
 public:
  explicit SystemAudioPump(std::unique_ptr<pal::SystemAudioCapture> capture) : capture_(std::move(capture)) {}
  ~SystemAudioPump();
  // Errors: "AlreadyRunning", "Platform(<platform error>)".
  std::expected<void, std::string> start(AudioSink sink);
  std::expected<void, std::string> stop();

  // The conversion state the capture's callback works on.
  struct Shared {
    std::mutex mutex;
    std::vector<float> pending;
    std::optional<SincResampler> resampler;
    uint32_t current_rate = 0;
  };

 private:
  std::unique_ptr<pal::SystemAudioCapture> capture_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
};

// One chunk through the pump's conversion; false once the sink is closed.
// Errors: the rate's or the resampler's text (the chunk is dropped).
std::expected<bool, std::string> pump_process_chunk(SystemAudioPump::Shared& shared, pal::AudioChunk chunk,
                                                    AudioSink& sink);
std::unique_ptr<SystemAudioPump::Shared> make_pump_shared();

class QuilSpeakerReader {
 public:
  QuilSpeakerReader() = default;
  ~QuilSpeakerReader() { stop(); }
  QuilSpeakerReader(const QuilSpeakerReader&) = delete;
  QuilSpeakerReader& operator=(const QuilSpeakerReader&) = delete;
  // ring_path: the speaker ring (ipc::speaker_ring_path by default).
  // Errors: "AlreadyRunning", "Ipc(<ring error>)", "Resample(<error>)".
  std::expected<void, std::string> start(AudioSink sink, std::optional<std::string> ring_path = std::nullopt);
  void stop();
  bool running() const { return running_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

}  // namespace quil::translation
