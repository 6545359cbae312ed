#include "support/pal/fake_audio.hpp"

#include <algorithm>

namespace quil::pal {

// An input stream (one of the live ones) or the output monitor (the slot).
class FakeStream : public InputStream {
 public:
  FakeStream(FakeAudioSystem& system, FakeAudioSystem::Endpoint** slot, InputCallbacks callbacks)
      : system_(system), slot_(slot) {
    endpoint_.callbacks = std::move(callbacks);
    if (slot_ != nullptr) {
      *slot_ = &endpoint_;
    } else {
      system_.live_inputs_.push_back(&endpoint_);
    }
  }
  ~FakeStream() override {
    std::lock_guard lock(system_.mutex_);
    if (slot_ == nullptr) {
      std::erase(system_.live_inputs_, &endpoint_);
    } else if (*slot_ == &endpoint_) {
      *slot_ = nullptr;
    }
  }
  PalResult<void> start() override {
    std::function<void()> hook;
    if (slot_ == nullptr) {
      std::lock_guard lock(system_.mutex_);
      hook = system_.input_start_hook_;
    }
    if (hook) hook();
    std::lock_guard lock(system_.mutex_);
    if (slot_ == nullptr && system_.start_input_error_) return std::unexpected(*system_.start_input_error_);
    endpoint_.started = true;
    return {};
  }

 private:
  FakeAudioSystem& system_;
  FakeAudioSystem::Endpoint** slot_;
  FakeAudioSystem::Endpoint endpoint_;
};

class FakeWatch : public DeviceWatch {
 public:
  FakeWatch(FakeAudioSystem& system, std::function<void(const DeviceEvent&)> on_event)
      : system_(system), on_event_(std::move(on_event)) {
    system_.watches_.push_back(&on_event_);
  }
  ~FakeWatch() override {
    std::lock_guard lock(system_.mutex_);
    std::erase(system_.watches_, &on_event_);
  }

 private:
  FakeAudioSystem& system_;
  std::function<void(const DeviceEvent&)> on_event_;
};

class FakeOutputStream : public OutputStream {
 public:
  FakeOutputStream(FakeAudioSystem& system, const OutputDevice& device, OutputCallbacks callbacks) : system_(system) {
    endpoint_.callbacks = std::move(callbacks);
    endpoint_.device = device;
    system_.output_ = &endpoint_;
  }
  ~FakeOutputStream() override {
    std::lock_guard lock(system_.mutex_);
    if (system_.output_ == &endpoint_) system_.output_ = nullptr;
  }
  PalResult<void> start() override {
    std::lock_guard lock(system_.mutex_);
    endpoint_.started = true;
    return {};
  }

 private:
  FakeAudioSystem& system_;
  FakeAudioSystem::OutputEndpoint endpoint_;
};

void FakeAudioSystem::set_default_output(std::optional<OutputDevice> device) { set_locked(default_output_, std::move(device)); }
void FakeAudioSystem::set_outputs(std::vector<OutputDevice> devices) { set_locked(outputs_, std::move(devices)); }
void FakeAudioSystem::set_open_output_hook(std::function<std::optional<PalError>(const OutputDevice&)> hook) {
  set_locked(open_output_hook_, std::move(hook));
}
PalResult<std::optional<OutputDevice>> FakeAudioSystem::default_output() {
  std::lock_guard lock(mutex_);
  return default_output_;
}
PalResult<std::vector<OutputDevice>> FakeAudioSystem::list_outputs() {
  std::lock_guard lock(mutex_);
  return outputs_;
}
PalResult<std::unique_ptr<OutputStream>> FakeAudioSystem::open_output(const OutputDevice& device, OutputCallbacks callbacks) {
  std::function<std::optional<PalError>(const OutputDevice&)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = open_output_hook_;
  }
  if (hook) {
    if (auto error = hook(device)) return std::unexpected(*error);
  }
  std::lock_guard lock(mutex_);
  if (device.config.format != SampleFormat::I16 && device.config.format != SampleFormat::F32) {
    return std::unexpected(PalError::not_supported());
  }
  ++outputs_opened_;
  return std::make_unique<FakeOutputStream>(*this, device, std::move(callbacks));
}

template <class Sample>
std::optional<std::vector<Sample>> FakeAudioSystem::pull(size_t frames) {
  std::lock_guard lock(mutex_);
  if (output_ == nullptr || !output_->started) return std::nullopt;
  std::vector<Sample> block(frames * std::max<uint16_t>(output_->device.config.channels, 1), Sample{});
  if constexpr (std::is_same_v<Sample, float>) {
    if (output_->callbacks.on_f32) output_->callbacks.on_f32(block);
  } else {
    if (output_->callbacks.on_i16) output_->callbacks.on_i16(block);
  }
  return block;
}
std::optional<std::vector<float>> FakeAudioSystem::pull_f32(size_t frames) { return pull<float>(frames); }
std::optional<std::vector<int16_t>> FakeAudioSystem::pull_i16(size_t frames) { return pull<int16_t>(frames); }
size_t FakeAudioSystem::outputs_opened() const {
  std::lock_guard lock(mutex_);
  return outputs_opened_;
}
bool FakeAudioSystem::output_started() const {
  std::lock_guard lock(mutex_);
  return output_ != nullptr && output_->started;
}

void FakeAudioSystem::set_default_input(std::optional<InputDevice> device) { set_locked(default_input_, std::move(device)); }
void FakeAudioSystem::fail_default_input(std::optional<PalError> error) { set_locked(default_input_error_, std::move(error)); }
void FakeAudioSystem::fail_open_input(std::optional<PalError> error) { set_locked(open_input_error_, std::move(error)); }
void FakeAudioSystem::fail_start_input(std::optional<PalError> error) { set_locked(start_input_error_, std::move(error)); }
void FakeAudioSystem::fail_open_monitor(std::optional<PalError> error) { set_locked(open_monitor_error_, std::move(error)); }
void FakeAudioSystem::set_other_process_recording(PalResult<bool> answer) { set_locked(other_process_, std::move(answer)); }

void FakeAudioSystem::set_inputs(PalResult<std::vector<InputDevice>> answer) { set_locked(inputs_, std::move(answer)); }
void FakeAudioSystem::set_default_input_muted(bool muted) { set_locked(default_muted_, std::move(muted)); }
PalResult<std::vector<InputDevice>> FakeAudioSystem::list_inputs() {
  std::lock_guard lock(mutex_);
  return inputs_;
}
PalResult<bool> FakeAudioSystem::default_input_muted() {
  std::lock_guard lock(mutex_);
  return default_muted_;
}

void FakeAudioSystem::set_input_start_hook(std::function<void()> hook) { set_locked(input_start_hook_, std::move(hook)); }

template <class Call>
bool FakeAudioSystem::to_started_inputs(Call call) {
  std::lock_guard lock(mutex_);
  bool any = false;
  for (auto* input : live_inputs_) {
    if (!input->started) continue;
    any = true;
    call(input->callbacks);
  }
  return any;
}
bool FakeAudioSystem::deliver_i16(std::span<const int16_t> samples) {
  return to_started_inputs([&](InputCallbacks& callbacks) {
    if (callbacks.on_i16) callbacks.on_i16(samples);
  });
}
bool FakeAudioSystem::deliver_f32(std::span<const float> samples) {
  return to_started_inputs([&](InputCallbacks& callbacks) {
    if (callbacks.on_f32) callbacks.on_f32(samples);
  });
}
bool FakeAudioSystem::raise_input_error(const std::string& text) {
  return to_started_inputs([&](InputCallbacks& callbacks) {
    if (callbacks.on_error) callbacks.on_error(text);
  });
}
bool FakeAudioSystem::deliver_monitor(std::span<const int16_t> samples) {
  std::lock_guard lock(mutex_);
  if (monitor_ == nullptr || !monitor_->started) return false;
  if (monitor_->callbacks.on_i16) monitor_->callbacks.on_i16(samples);
  return true;
}
void FakeAudioSystem::emit_device_event(const DeviceEvent& event) {
  std::lock_guard lock(mutex_);
  for (auto* watch : watches_) (*watch)(event);
}

size_t FakeAudioSystem::inputs_opened() const {
  std::lock_guard lock(mutex_);
  return inputs_opened_;
}
size_t FakeAudioSystem::monitors_opened() const {
  std::lock_guard lock(mutex_);
  return monitors_opened_;
}
bool FakeAudioSystem::input_started() const {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(live_inputs_, [](const Endpoint* input) { return input->started; });
}
bool FakeAudioSystem::monitor_started() const {
  std::lock_guard lock(mutex_);
  return monitor_ != nullptr && monitor_->started;
}

PalResult<std::optional<InputDevice>> FakeAudioSystem::default_input() {
  std::lock_guard lock(mutex_);
  if (default_input_error_) return std::unexpected(*default_input_error_);
  if (default_input_ && default_input_->monitor) return std::optional<InputDevice>();
  return default_input_;
}

PalResult<std::unique_ptr<InputStream>> FakeAudioSystem::open_input(const InputDevice& device, InputCallbacks callbacks) {
  std::lock_guard lock(mutex_);
  if (open_input_error_) return std::unexpected(*open_input_error_);
  if (device.config.format != SampleFormat::I16 && device.config.format != SampleFormat::F32) {
    return std::unexpected(PalError::not_supported());
  }
  ++inputs_opened_;
  return std::make_unique<FakeStream>(*this, nullptr, std::move(callbacks));
}

PalResult<std::unique_ptr<InputStream>> FakeAudioSystem::open_output_monitor(InputCallbacks callbacks,
                                                                            uint32_t sample_rate) {
  std::lock_guard lock(mutex_);
  if (open_monitor_error_) return std::unexpected(*open_monitor_error_);
  ++monitors_opened_;
  monitor_rate_ = sample_rate;
  return std::make_unique<FakeStream>(*this, &monitor_, std::move(callbacks));
}

uint32_t FakeAudioSystem::monitor_rate() const {
  std::lock_guard lock(mutex_);
  return monitor_rate_;
}

PalResult<std::unique_ptr<DeviceWatch>> FakeAudioSystem::watch_devices(std::function<void(const DeviceEvent&)> on_event) {
  std::lock_guard lock(mutex_);
  return std::make_unique<FakeWatch>(*this, std::move(on_event));
}

PalResult<bool> FakeAudioSystem::other_process_recording() {
  std::lock_guard lock(mutex_);
  return other_process_;
}

}  // namespace quil::pal
