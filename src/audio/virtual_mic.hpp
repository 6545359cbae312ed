// The virtual-microphone daemon: one thread ("quil-virtual-mic") that
// captures the default microphone, cleans it and writes it, as 480-sample
// 48 kHz frames, into the microphone ring (ipc/ring_buffer.hpp) that the
// virtual microphone device plays to other applications. While it runs,
// the virtual devices are loaded on the audio server (pal/virtual_devices.hpp).
//
// Per buffer, on the audio system's thread: to float (16-bit / 32767),
// mono (the mean of each whole frame of channels), resampled to 48 kHz when
// the device runs at another rate, denoised in whole 480-sample blocks
// (apply_nc), then cut into numbered ring frames (push_to_ipc). Both steps
// take their lock without waiting: a busy canceller lets the buffer pass
// undenoised, a busy framer loses the buffer. A full ring drops the frame
// and its number stays used.
//
// Each session starts with a new canceller, an empty frame and sequence 0;
// the ring's indices persist in the file.
#pragma once

#include <atomic>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ring_buffer.hpp"
#include "nc/noise_canceller.hpp"
#include "util/guarded.hpp"

namespace quil::pal {
class AudioSystem;
class VirtualDevices;
}  // namespace quil::pal

namespace quil::audio {

// Voice typing's switch for routing dictation into the microphone ring;
// read without a lock.
std::atomic<bool>& virtual_mic_enabled();

// The canceller of one session and the samples it has not had yet.
struct NcAtNative {
  nc::NoiseCanceller canceller;
  std::vector<float> pending;
  NcAtNative() { pending.reserve(nc::kNcFrame * 2); }
};
struct SharedNc {
  std::mutex lock;
  NcAtNative state;
};

// The framer of one session behind its lock.
struct SharedFramer {
  std::mutex lock;
  ipc::RingFramer framer;
  explicit SharedFramer(std::shared_ptr<ipc::RingBuffer> ring) : framer(std::move(ring)) {}
};

// Interleaved samples to mono: each whole frame of `channels` samples
// becomes their sum in channel order divided by the count; a trailing
// partial frame is dropped; 0 or 1 channel is copied.
std::vector<float> downmix_to_mono_f32(std::span<const float> samples, unsigned channels);

// Denoises whole 480-sample blocks: scaled by 32767, through the canceller,
// back by 1/32767 and clamped to [-1, 1]; the remainder waits for the next
// buffer. Without a canceller, or when its lock is busy, a copy of the
// input.
std::vector<float> apply_nc(std::span<const float> samples, SharedNc* nc);

// Hands the samples to the framer; the whole buffer is lost when its lock
// is busy.
void push_to_ipc(std::span<const float> samples, SharedFramer& framer);

// What the daemon works with; every member has a production default.
struct VirtualMicServices {
  pal::AudioSystem* audio = nullptr;  // the microphone
  // Where the microphone ring lives (ipc::mic_ring_path by default).
  std::function<std::expected<std::string, std::string>()> ring_path;
  // The virtual devices to load for a session; empty: none.
  std::function<std::unique_ptr<pal::VirtualDevices>()> devices;
};

// The production services: the given audio system, the ring in the runtime
// folder, and the audio server's virtual devices next to it.
VirtualMicServices default_virtual_mic_services(pal::AudioSystem& audio);

class VirtualMicManager {
 public:
  explicit VirtualMicManager(VirtualMicServices services);
  ~VirtualMicManager();  // stops
  VirtualMicManager(const VirtualMicManager&) = delete;
  VirtualMicManager& operator=(const VirtualMicManager&) = delete;

  // Starts the daemon unless it runs. The ring is opened first; the
  // session's later failures (no microphone, ...) end the thread and are
  // only logged. Errors: "IPC open failed at <path>: <ring error>",
  // "virtual_mic: failed to spawn thread: <reason>".
  std::expected<void, std::string> start();
  // Stops the daemon and waits for its thread; nothing when stopped.
  void stop();
  // The running flag: set from start until stop or the session's end.
  bool is_running() const { return running_->load(); }

 private:
  struct Session;
  std::expected<void, std::string> run_capture_loop(const std::shared_ptr<Session>& session);

  VirtualMicServices services_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Session> session_;
  std::thread thread_;
};

// The managed state: the one manager behind its lock.
using VirtualMicState = util::Guarded<VirtualMicManager>;

}  // namespace quil::audio
