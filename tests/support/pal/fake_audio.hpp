// FakeAudioSystem: the audio platform for tests and benchmarks. It plays
// the buffers a test hands it: deliver_*() calls the data callbacks of the
// live input streams on the caller's thread, as the audio system's thread
// would.
// Its output is a sink the test drains: pull_*() asks the live output
// stream for a block, as the device would.
// Every operation is thread-safe; a stream's destructor waits for a
// delivery in progress, as with the real back-end.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "pal/audio_system.hpp"

namespace quil::pal {

class FakeAudioSystem : public AudioSystem {
 public:
  // What default_input answers: the device (nothing when it is a monitor),
  // nothing, or an error.
  void set_default_input(std::optional<InputDevice> device);
  void fail_default_input(std::optional<PalError> error);
  // Failures of the next open_input calls and of starting their streams.
  void fail_open_input(std::optional<PalError> error);
  void fail_start_input(std::optional<PalError> error);
  void fail_open_monitor(std::optional<PalError> error);
  void set_other_process_recording(PalResult<bool> answer);
  // What list_inputs and default_input_muted answer (no devices, false).
  void set_inputs(PalResult<std::vector<InputDevice>> answer);
  void set_default_input_muted(bool muted);

  // Runs at every input stream's start, outside the fake's lock, before
  // the stream starts: what it delivers is what the source brings while a
  // stream is being started.
  void set_input_start_hook(std::function<void()> hook);
  // Hands one interleaved buffer to every started input stream, in the
  // order they were opened, as a source hands its sound to every stream
  // that records it; false when no input stream is started (the buffer is
  // lost).
  bool deliver_i16(std::span<const int16_t> samples);
  bool deliver_f32(std::span<const float> samples);
  // Calls the started input streams' error callbacks; false when none.
  bool raise_input_error(const std::string& text);
  // Hands 16 kHz mono samples to the started output monitor; false when none.
  bool deliver_monitor(std::span<const int16_t> samples);
  // Calls every live watch.
  void emit_device_event(const DeviceEvent& event);

  // What default_output and list_outputs answer (none, no devices).
  void set_default_output(std::optional<OutputDevice> device);
  void set_outputs(std::vector<OutputDevice> devices);
  // Runs at every open_output, outside the fake's lock, before the stream
  // is built: an error fails that open (a hook may also wait, to hold the
  // opening thread).
  void set_open_output_hook(std::function<std::optional<PalError>(const OutputDevice&)> hook);
  // Asks the started output stream for a block of frames (interleaved, the
  // device's channel count, starting as silence) and answers it; nullopt
  // when no output stream is started.
  std::optional<std::vector<float>> pull_f32(size_t frames);
  std::optional<std::vector<int16_t>> pull_i16(size_t frames);
  size_t outputs_opened() const;  // open_output calls that built a stream
  bool output_started() const;

  size_t inputs_opened() const;    // open_input calls that built a stream
  size_t monitors_opened() const;  // likewise for open_output_monitor
  bool input_started() const;  // any input stream
  bool monitor_started() const;

  PalResult<std::optional<InputDevice>> default_input() override;
  PalResult<std::unique_ptr<InputStream>> open_input(const InputDevice& device, InputCallbacks callbacks) override;
  PalResult<std::unique_ptr<InputStream>> open_output_monitor(InputCallbacks callbacks,
                                                              uint32_t sample_rate = 16'000) override;
  // The rate the latest open_output_monitor asked for; 0 before any.
  uint32_t monitor_rate() const;
  PalResult<std::unique_ptr<DeviceWatch>> watch_devices(std::function<void(const DeviceEvent&)> on_event) override;
  PalResult<bool> other_process_recording() override;
  PalResult<std::vector<InputDevice>> list_inputs() override;
  PalResult<bool> default_input_muted() override;
  PalResult<std::optional<OutputDevice>> default_output() override;
  PalResult<std::vector<OutputDevice>> list_outputs() override;
  PalResult<std::unique_ptr<OutputStream>> open_output(const OutputDevice& device, OutputCallbacks callbacks) override;

  // Internal to the fake's streams.
  struct Endpoint {
    InputCallbacks callbacks;
    bool started = false;
  };
  struct OutputEndpoint {
    OutputCallbacks callbacks;
    OutputDevice device;
    bool started = false;
  };

 private:
  friend class FakeStream;
  friend class FakeWatch;
  friend class FakeOutputStream;
  template <class Sample>
  std::optional<std::vector<Sample>> pull(size_t frames);
  template <class Call>
  bool to_started_inputs(Call call);
  template <class T, class V>
  void set_locked(T& field, V&& value) {
    std::lock_guard lock(mutex_);
    field = std::forward<V>(value);
  }
  mutable std::mutex mutex_;
  std::optional<InputDevice> default_input_;
  std::optional<PalError> default_input_error_, open_input_error_, start_input_error_, open_monitor_error_;
  PalResult<bool> other_process_ = false;
  PalResult<std::vector<InputDevice>> inputs_;
  bool default_muted_ = false;
  std::vector<Endpoint*> live_inputs_;  // the live input streams, oldest first
  std::function<void()> input_start_hook_;
  Endpoint* monitor_ = nullptr;  // the latest monitor stream, while it lives
  std::vector<std::function<void(const DeviceEvent&)>*> watches_;
  size_t inputs_opened_ = 0, monitors_opened_ = 0, outputs_opened_ = 0;
  std::optional<OutputDevice> default_output_;
  std::vector<OutputDevice> outputs_;
  std::function<std::optional<PalError>(const OutputDevice&)> open_output_hook_;
  OutputEndpoint* output_ = nullptr;  // the latest output stream, while it lives
  uint32_t monitor_rate_ = 0;
};

}  // namespace quil::pal
