// IpcLease: two-way translation's exclusive use of the virtual-microphone
// ring, so the user's translated voice is what meeting applications hear.
//
// The ring has one writer. acquire stops the virtual-microphone daemon when
// it runs (remembering that it did), opens the microphone ring in the
// user's runtime folder, and loads the virtual devices on the audio server
// for the lease's life (the daemon unloads them when it stops, and without
// them nothing reaches the virtual microphone source). release, and also a
// lease that is dropped without release, start the daemon again when it ran
// before; so does an acquire that fails after it stopped the daemon.
//
// write_frame takes 480 float samples (10 ms at 48 kHz), numbers them from
// 0 and hands the slot to the ring; a full ring drops the frame and its
// number stays used. acquire and release block (they join or start the
// daemon's thread); write_frame never blocks and may be called from one
// thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "audio/virtual_mic.hpp"
#include "ipc/ring_buffer.hpp"

namespace quil::pal {
class VirtualDevices;
}

namespace quil::translation {

struct IpcLeaseError {
  enum class Kind { Open, Lock, Restore };
  Kind kind = Kind::Open;
  std::string text;
  // "IPC open failed: {}", "lock error: {}",
  // "virtual_mic start failed on restore: {}".
  std::string message() const;
};

struct IpcLeaseServices {
  // Where the microphone ring is (ipc::mic_ring_path by default).
  std::function<std::expected<std::string, std::string>()> ring_path;
  // The virtual devices to hold loaded; empty or nullptr: none.
  std::function<std::unique_ptr<pal::VirtualDevices>()> devices;
};
// The ring in the runtime folder and the audio server's virtual devices.
IpcLeaseServices default_ipc_lease_services();

class IpcLease {
 public:
  // The state must outlive the lease.
  static std::expected<std::unique_ptr<IpcLease>, IpcLeaseError> acquire(audio::VirtualMicState& state,
                                                                          IpcLeaseServices services = {});
  // False for a frame of another length than 480 (nothing counted) or a
  // full ring (counted).
  bool write_frame(std::span<const float> samples);
  // Restores the daemon when it ran before. Errors: Lock, Restore.
  static std::expected<void, IpcLeaseError> release(std::unique_ptr<IpcLease> lease, audio::VirtualMicState& state);

  uint64_t frames_written() const { return frames_written_.load(); }
  bool prior_running() const { return prior_running_; }

  // Without release: logs a warning and restores the daemon all the same.
  ~IpcLease();
  IpcLease(const IpcLease&) = delete;
  IpcLease& operator=(const IpcLease&) = delete;

 private:
  IpcLease(audio::VirtualMicState& state, std::shared_ptr<ipc::RingBuffer> ring, bool prior_running,
           std::unique_ptr<pal::VirtualDevices> devices);
  std::expected<void, IpcLeaseError> restore();

  audio::VirtualMicState* state_;
  std::shared_ptr<ipc::RingBuffer> ring_;
  std::atomic<uint64_t> frames_written_{0};
  bool prior_running_;
  std::unique_ptr<pal::VirtualDevices> devices_;
  bool released_ = false;
};

}  // namespace quil::translation
