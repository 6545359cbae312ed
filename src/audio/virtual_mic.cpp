#include "audio/virtual_mic.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "audio/convert.hpp"
#include "command/command.hpp"
#include "db/db.hpp"
#include "db/preference_accessors.hpp"
#include "pal/audio_system.hpp"
#include "pal/virtual_devices.hpp"
#include "util/log.hpp"
#include "util/thread_name.hpp"

namespace quil::audio {
namespace {

std::shared_ptr<spdlog::logger> vmic_log() {
  static auto logger = util::logger("quil::audio::virtual_mic");
  return logger;
}

constexpr std::chrono::milliseconds kVmicPoll{50};

}  // namespace

std::atomic<bool>& virtual_mic_enabled() {
  static std::atomic<bool> enabled{false};
  return enabled;
}

std::vector<float> downmix_to_mono_f32(std::span<const float> samples, unsigned channels) {
  if (channels <= 1) return {samples.begin(), samples.end()};
  const size_t frames = samples.size() / channels;
  std::vector<float> mono(frames);
  for (size_t f = 0; f < frames; ++f) {
    float sum = 0;
    for (unsigned c = 0; c < channels; ++c) sum += samples[f * channels + c];
    mono[f] = sum / static_cast<float>(channels);
  }
  return mono;
}

std::vector<float> apply_nc(std::span<const float> samples, SharedNc* nc) {
  if (nc == nullptr) return {samples.begin(), samples.end()};
  std::unique_lock lock(nc->lock, std::try_to_lock);
  if (!lock.owns_lock()) return {samples.begin(), samples.end()};
  NcAtNative& state = nc->state;
  state.pending.insert(state.pending.end(), samples.begin(), samples.end());
  const size_t blocks = state.pending.size() / nc::kNcFrame;
  std::vector<float> out(blocks * nc::kNcFrame);
  std::array<float, nc::kNcFrame> frame;
  for (size_t b = 0; b < blocks; ++b) {
    const float* in = state.pending.data() + b * nc::kNcFrame;
    for (size_t i = 0; i < nc::kNcFrame; ++i) frame[i] = in[i] * 32767.0f;
    state.canceller.process_frame(frame, frame);
    float* dest = out.data() + b * nc::kNcFrame;
    for (size_t i = 0; i < nc::kNcFrame; ++i) dest[i] = std::clamp(frame[i] / 32767.0f, -1.0f, 1.0f);
  }
  state.pending.erase(state.pending.begin(), state.pending.begin() + static_cast<ptrdiff_t>(blocks * nc::kNcFrame));
  return out;
}

void push_to_ipc(std::span<const float> samples, SharedFramer& framer) {
  std::unique_lock lock(framer.lock, std::try_to_lock);
  if (!lock.owns_lock()) return;
  framer.framer.push(samples.data(), samples.size());
}

// What one capture session shares with its stream's callbacks and with stop.
struct VirtualMicManager::Session {
  std::mutex mutex;
  std::condition_variable wake;
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<ipc::RingBuffer> ring;  // opened by start, taken by the thread
};

namespace {

// The stream's data path. Callbacks of one stream come one at a time, so
// the resampler and the scratch lists need no lock.
class VmicStreamContext {
 public:
  VmicStreamContext(std::shared_ptr<ipc::RingBuffer> ring, unsigned channels, uint32_t rate)
      : framer_(std::move(ring)), channels_(channels) {
    if (rate != ipc::kRingRate) resampler_.emplace(rate, ipc::kRingRate);
  }

  void on_i16(std::span<const int16_t> samples) {
    floats_.resize(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) floats_[i] = static_cast<float>(samples[i]) / 32767.0f;
    on_f32(floats_);
  }

  void on_f32(std::span<const float> samples) {
    std::vector<float> mono = downmix_to_mono_f32(samples, channels_);
    std::span<const float> at_48k = mono;
    if (resampler_) {
      resampled_.resize(resampler_->max_output(mono.size()));
      at_48k = std::span<const float>(resampled_.data(), resampler_->process(std::span<const float>(mono), std::span<float>(resampled_)));
    }
    const std::vector<float> clean = apply_nc(at_48k, &nc_);
    push_to_ipc(clean, framer_);
  }

 private:
  SharedNc nc_;
  SharedFramer framer_;
  unsigned channels_;
  std::optional<CaptureResampler> resampler_;
  std::vector<float> floats_, resampled_;
};

}  // namespace

VirtualMicServices default_virtual_mic_services(pal::AudioSystem& audio) {
  VirtualMicServices services;
  services.audio = &audio;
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

VirtualMicManager::VirtualMicManager(VirtualMicServices services) : services_(std::move(services)) {
  if (!services_.ring_path) services_.ring_path = ipc::mic_ring_path;
}

VirtualMicManager::~VirtualMicManager() {
  stop();
  if (thread_.joinable()) thread_.join();
}

std::expected<void, std::string> VirtualMicManager::start() {
  if (running_->load()) {
    vmic_log()->debug("virtual_mic: start() called while already running — no-op");
    return {};
  }
  // The ring is opened here, not on the thread, so a refused ring file
  // reaches the caller as an error instead of a daemon that ends unseen.
  auto path = services_.ring_path();
  if (!path) return std::unexpected("IPC open failed at quil-audio.ipc: " + path.error());
  auto ring = ipc::RingBuffer::open_persistent(*path);
  if (!ring) return std::unexpected(fmt::format("IPC open failed at {}: {}", *path, ring.error()));
  vmic_log()->info("virtual_mic: IPC opened at {}", *path);
  running_->exchange(true);
  if (thread_.joinable()) thread_.join();  // an earlier session that ended by itself
  auto session = std::make_shared<Session>();
  session->running = running_;
  session->ring = std::move(*ring);
  try {
    thread_ = std::thread([this, session] {
      util::name_this_thread("quil-vmic");
      if (auto done = run_capture_loop(session); !done) {
        vmic_log()->error("virtual_mic: capture loop exited with error: {}", done.error());
      }
      session->running->exchange(false);
    });
  } catch (const std::system_error& error) {
    running_->exchange(false);
    return std::unexpected(std::string("virtual_mic: failed to spawn thread: ") + error.what());
  }
  session_ = std::move(session);
  vmic_log()->info("virtual_mic: daemon started");
  return {};
}

void VirtualMicManager::stop() {
  if (!running_->load()) return;
  running_->exchange(false);
  if (session_) {
    std::lock_guard lock(session_->mutex);
    session_->wake.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  vmic_log()->info("virtual_mic: daemon stopped");
}

std::expected<void, std::string> VirtualMicManager::run_capture_loop(const std::shared_ptr<Session>& session) {
  std::shared_ptr<ipc::RingBuffer> ring = std::move(session->ring);
  std::unique_ptr<pal::VirtualDevices> devices = services_.devices ? services_.devices() : nullptr;
  if (devices) {
    if (auto loaded = devices->start(); !loaded) {
      vmic_log()->warn("virtual_mic: virtual devices unavailable: {}", loaded.error().message());
      devices.reset();
    }
  }

  if (services_.audio == nullptr) return std::unexpected(std::string("no default input device"));
  auto device = services_.audio->default_input();
  if (!device) return std::unexpected("default_input_config failed: " + device.error().message());
  if (!*device || (*device)->id == pal::kVirtualMicSource) return std::unexpected(std::string("no default input device"));
  const pal::InputConfig config = (*device)->config;
  vmic_log()->info("virtual_mic: input device = {}", (*device)->name.empty() ? "unknown" : (*device)->name);
  vmic_log()->info("virtual_mic: capturing at {}Hz {}ch {}", config.sample_rate, config.channels,
                   pal::sample_format_name(config.format));
  const bool f32 = config.format == pal::SampleFormat::F32;
  if (!f32 && config.format != pal::SampleFormat::I16) {
    return std::unexpected(fmt::format("virtual_mic: unsupported sample format {}", pal::sample_format_name(config.format)));
  }
  if (config.sample_rate != ipc::kRingRate) {
    vmic_log()->warn("virtual_mic: native rate {}Hz != {}Hz — resampled to {}Hz before noise cancelling",
                     config.sample_rate, ipc::kRingRate, ipc::kRingRate);
  }

  auto context = std::make_shared<VmicStreamContext>(std::move(ring), config.channels, config.sample_rate);
  pal::InputCallbacks callbacks;
  callbacks.on_f32 = [context](std::span<const float> samples) { context->on_f32(samples); };
  callbacks.on_i16 = [context](std::span<const int16_t> samples) { context->on_i16(samples); };
  callbacks.on_error = [f32](const std::string& error) {
    if (f32) {
      vmic_log()->error("virtual_mic: f32 stream error: {}", error);
    } else {
      vmic_log()->error("virtual_mic: i16 stream error: {}", error);
    }
  };
  auto stream = services_.audio->open_input(**device, std::move(callbacks));
  if (!stream) {
    return std::unexpected((f32 ? "build_input_stream (f32) failed: " : "build_input_stream (i16) failed: ") +
                           stream.error().message());
  }
  if (auto played = (*stream)->start(); !played) return std::unexpected("stream play failed: " + played.error().message());

  {
    std::unique_lock lock(session->mutex);
    while (session->running->load()) session->wake.wait_for(lock, kVmicPoll);
  }
  stream->reset();
  vmic_log()->info("virtual_mic: stream torn down");
  return {};
}

}  // namespace quil::audio
