// Sound out of the default output device: the block writers every output
// callback shares, and DeviceAudioPlayback, the platform's AudioPlayback,
// which plays mono 16-bit blocks written at any pace (the translated voice
// of a live translation).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "pal/audio_system.hpp"
#include "pal/services.hpp"
#include "util/channel.hpp"


namespace quil::pal {

// A float sample as a 16-bit output value: times 32,767, limited to the
// 16-bit range, truncated toward zero.
int16_t output_i16(float sample);

// Writes mono[i] to every channel of frame i of the interleaved block
// (converted for 16-bit blocks); frames past the end of mono are left as
// they are. Allocates nothing.
void spread_mono(std::span<const float> mono, std::span<float> block, uint16_t channels);
void spread_mono(std::span<const float> mono, std::span<int16_t> block, uint16_t channels);

// Plays blocks on the default output device through a thread of its own,
// "quil-audio-playback", which owns the output stream. The caller's side
// converts each block to float and queues it through a channel of at most
// 16 blocks (a 17th write waits); the thread appends the samples to a
// queue that the device's callback drains one sample a frame, playing
// silence when it runs dry. The callback never waits: when the queue is
// busy it skips the block (silence).
//
// Blocks are not resampled: a block at another rate than the target plays
// at the device's rate (with a warning). When the device cannot be opened
// the thread ends with an error line and later writes fail until stop().
// Every member is thread-safe; the AudioSystem must outlive the instance.
class DeviceAudioPlayback : public AudioPlayback {
 public:
  DeviceAudioPlayback(AudioSystem& audio, uint32_t target_rate);
  ~DeviceAudioPlayback() override;  // stop_sync()
  DeviceAudioPlayback(const DeviceAudioPlayback&) = delete;
  DeviceAudioPlayback& operator=(const DeviceAudioPlayback&) = delete;

  // A no-op when playing. Fails with Platform "spawn playback thread: {e}"
  // and stays stopped when the thread cannot start.
  PalResult<void> start() override;
  // NotActive when stopped; Platform "send to playback thread failed:
  // sending on a closed channel" when the thread has ended.
  PalResult<void> write_chunk(std::span<const int16_t> samples, uint32_t sample_rate) override;
  // Always succeeds; queued samples are dropped.
  PalResult<void> stop() override;
  bool is_playing() const override;
  // stop() for callers outside the task runtime.
  void stop_sync();

  struct Message;  // the channel's: samples or stop

 private:
  AudioSystem& audio_;
  const uint32_t target_rate_;
  std::mutex mutex_;  // sender_ and thread_
  std::optional<util::Sender<Message>> sender_;
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> playing_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace quil::pal
