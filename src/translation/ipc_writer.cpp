#include "translation/ipc_writer.hpp"

#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "pal/virtual_devices.hpp"
#include "util/log.hpp"

namespace quil::translation {
namespace {

auto ipc_log() { return util::logger("quil::translation::ipc_writer"); }

constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

// Starts the daemon again after a lease that stopped it.
std::expected<void, IpcLeaseError> start_daemon(audio::VirtualMicState& state) {
  auto manager = state.lock();
  if (!manager) return std::unexpected(IpcLeaseError{IpcLeaseError::Kind::Lock, kPoisoned});
  if (auto started = (*manager)->start(); !started) {
    IpcLeaseError error{IpcLeaseError::Kind::Restore, started.error()};
    ipc_log()->error("ipc_writer: failed to restore virtual_mic on release: {}", error.message());
    return std::unexpected(error);
  }
  ipc_log()->info("ipc_writer: virtual_mic restored after IPC lease release");
  return {};
}

}  // namespace

std::string IpcLeaseError::message() const {
  switch (kind) {
    case Kind::Open: return fmt::format("IPC open failed: {}", text);
    case Kind::Lock: return fmt::format("lock error: {}", text);
    case Kind::Restore: return fmt::format("virtual_mic start failed on restore: {}", text);
  }
  return text;
}

IpcLeaseServices default_ipc_lease_services() {
  IpcLeaseServices services;
  services.ring_path = ipc::mic_ring_path;
  services.devices = []() -> std::unique_ptr<pal::VirtualDevices> {
    auto mic = ipc::mic_ring_path();
    auto speaker = ipc::speaker_ring_path();
    if (!mic || !speaker) return nullptr;
    const std::string fifo = (std::filesystem::path(*mic).parent_path() / "quil-virtual-mic.pipe").string();
    return pal::make_pulse_virtual_devices({*mic, *speaker, fifo});
  };
  return services;
}

IpcLease::IpcLease(audio::VirtualMicState& state, std::shared_ptr<ipc::RingBuffer> ring, bool prior_running,
                   std::unique_ptr<pal::VirtualDevices> devices)
    : state_(&state), ring_(std::move(ring)), prior_running_(prior_running), devices_(std::move(devices)) {}

std::expected<std::unique_ptr<IpcLease>, IpcLeaseError> IpcLease::acquire(audio::VirtualMicState& state,
                                                                           IpcLeaseServices services) {
  if (!services.ring_path) services.ring_path = ipc::mic_ring_path;
  bool prior_running = false;
  {
    auto manager = state.lock();
    if (!manager) return std::unexpected(IpcLeaseError{IpcLeaseError::Kind::Lock, kPoisoned});
    prior_running = (*manager)->is_running();
    if (prior_running) {
      (*manager)->stop();
      ipc_log()->info("ipc_writer: virtual_mic stopped for exclusive IPC lease");
    }
  }
  auto opened = [&]() -> std::expected<std::shared_ptr<ipc::RingBuffer>, std::string> {
    auto path = services.ring_path();
    if (!path) return std::unexpected(path.error());
    return ipc::RingBuffer::open_persistent(*path);
  }();
  if (!opened) {
    // The daemon was stopped only for this lease: give the microphone back.
    if (prior_running) (void)start_daemon(state);
    return std::unexpected(IpcLeaseError{IpcLeaseError::Kind::Open, opened.error()});
  }
  std::unique_ptr<pal::VirtualDevices> devices = services.devices ? services.devices() : nullptr;
  if (devices) {
    if (auto loaded = devices->start(); !loaded) {
      ipc_log()->warn("ipc_writer: virtual devices unavailable: {}", loaded.error().message());
      devices.reset();
    }
  }
  ipc_log()->info("ipc_writer: IPC lease acquired (prior_virtual_mic={})", prior_running);
  return std::unique_ptr<IpcLease>(new IpcLease(state, std::move(*opened), prior_running, std::move(devices)));
}

bool IpcLease::write_frame(std::span<const float> samples) {
  if (samples.size() != ipc::kRingFrameSamples) {
    ipc_log()->warn("ipc_writer: write_frame called with {} samples (expected {}); dropping", samples.size(),
                    ipc::kRingFrameSamples);
    return false;
  }
  ipc::RingFrame frame;
  std::memcpy(frame.samples.data(), samples.data(), sizeof(float) * ipc::kRingFrameSamples);
  frame.sequence = frames_written_.fetch_add(1);
  return ring_->write(frame);
}

std::expected<void, IpcLeaseError> IpcLease::restore() {
  released_ = true;
  if (devices_) {
    devices_->stop();
    devices_.reset();
  }
  ring_.reset();
  if (!prior_running_) return {};
  return start_daemon(*state_);
}

std::expected<void, IpcLeaseError> IpcLease::release(std::unique_ptr<IpcLease> lease, audio::VirtualMicState& state) {
  lease->state_ = &state;
  ipc_log()->info("ipc_writer: releasing IPC lease ({} frames written, restoring virtual_mic={})",
                  lease->frames_written(), lease->prior_running_);
  return lease->restore();
}

IpcLease::~IpcLease() {
  if (released_) return;
  ipc_log()->warn(
      "IpcLease dropped without explicit release(); restoring virtual_mic (prior_running={}, frames_written={})",
      prior_running_, frames_written());
  (void)restore();
}

}  // namespace quil::translation
