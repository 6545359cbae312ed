// The audio platform: the default microphone, the sound the computer plays
// (the monitor of the default output device), playback on an output device
// and device events.
//
// Linux implementation: the PulseAudio client library, which also talks to
// PipeWire's pulse server. The server is found the library's usual way:
// PULSE_SERVER when set, else the socket in the user's runtime folder.
// Tests use FakeAudioSystem (tests/support/pal/fake_audio.hpp), which
// plays scripted buffers.
//
// Stream callbacks run on the audio system's own thread, one buffer at a
// time per stream: they must return quickly, and must not block or
// allocate. Destroying a stream stops it; once the destructor returns no
// callback of it runs any more.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pal/error.hpp"
#include "pal/services.hpp"

namespace quil::pal {

// The sample format a stream delivers. I16 and F32 are the capture
// formats; the others only describe what a device offers.
enum class SampleFormat { I16, F32, U8, I32, F64, Unknown };
// "I16", "F32", "U8", "I32", "F64", "Unknown".
std::string_view sample_format_name(SampleFormat format);

struct InputConfig {
  uint32_t sample_rate = 0;  // Hz
  uint16_t channels = 0;     // samples arrive interleaved, one per channel a frame
  SampleFormat format = SampleFormat::F32;
  friend bool operator==(const InputConfig&, const InputConfig&) = default;
};

struct InputDevice {
  std::string id;    // the audio system's name for it
  std::string name;  // for people; may be empty
  InputConfig config;
  // What an output device plays (its monitor), not a microphone: recording
  // it as the microphone would record the computer's sound twice.
  bool monitor = false;
  friend bool operator==(const InputDevice&, const InputDevice&) = default;
};

// What a stream calls. Only the data callback of the stream's format is
// called; on_error carries the audio system's text for a stream failure
// (the device went away, the server died, ...). Any may be empty.
struct InputCallbacks {
  std::function<void(std::span<const int16_t>)> on_i16;
  std::function<void(std::span<const float>)> on_f32;
  std::function<void(const std::string&)> on_error;
};

class InputStream {
 public:
  virtual ~InputStream() = default;
  // Starts delivering buffers. Blocking.
  virtual PalResult<void> start() = 0;
};

enum class DeviceEventKind { InputAdded, InputRemoved, OutputAdded, OutputRemoved, DefaultsChanged };
struct DeviceEvent {
  DeviceEventKind kind;
  uint32_t index = 0;  // the audio system's index of the device; 0 for DefaultsChanged
  friend bool operator==(const DeviceEvent&, const DeviceEvent&) = default;
};

// An output device and the configuration it plays in by default.
using OutputConfig = InputConfig;
struct OutputDevice {
  std::string id;    // the audio system's name for it
  std::string name;  // for people; may be empty
  OutputConfig config;  // I16 or F32
  friend bool operator==(const OutputDevice&, const OutputDevice&) = default;
};

// What an output stream calls for each block the device wants: fill the
// interleaved block (whole frames, the device's channel count). The block
// arrives holding silence, so a callback that returns without writing
// plays silence. Only the callback of the stream's format is called.
struct OutputCallbacks {
  std::function<void(std::span<float>)> on_f32;
  std::function<void(std::span<int16_t>)> on_i16;
  std::function<void(const std::string&)> on_error;
};

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // Starts asking for blocks. Blocking.
  virtual PalResult<void> start() = 0;
};

// Events arrive while it lives.
class DeviceWatch {
 public:
  virtual ~DeviceWatch() = default;
};

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;

  // The default input device in its own configuration; nullopt when there
  // is none, or when it is an output's monitor (the server's choice where
  // no microphone exists). Blocking.
  virtual PalResult<std::optional<InputDevice>> default_input() = 0;
  // A stream on the device in exactly its configuration, built but not
  // started. Blocking.
  virtual PalResult<std::unique_ptr<InputStream>> open_input(const InputDevice& device, InputCallbacks callbacks) = 0;
  // What the default output device plays, as mono I16 (on_i16) at
  // sample_rate Hz. It includes this process's own sound. Blocking.
  virtual PalResult<std::unique_ptr<InputStream>> open_output_monitor(InputCallbacks callbacks,
                                                                      uint32_t sample_rate = 16'000) = 0;
  // The default output device in its own configuration; nullopt when
  // there is none. Blocking.
  virtual PalResult<std::optional<OutputDevice>> default_output() = 0;
  // Every output device the server offers, in its order. Blocking.
  virtual PalResult<std::vector<OutputDevice>> list_outputs() = 0;
  // A playback stream on the device in exactly its configuration, built
  // but not started. Blocking.
  virtual PalResult<std::unique_ptr<OutputStream>> open_output(const OutputDevice& device, OutputCallbacks callbacks) = 0;
  // Every input device the server offers (monitors of outputs included,
  // marked as such), in its order. Blocking.
  virtual PalResult<std::vector<InputDevice>> list_inputs() = 0;
  // Whether the default input is muted or its volume is zero; false when
  // there is none. Blocking.
  virtual PalResult<bool> default_input_muted() = 0;
  // Device changes, on the audio system's thread. Blocking.
  virtual PalResult<std::unique_ptr<DeviceWatch>> watch_devices(std::function<void(const DeviceEvent&)> on_event) = 0;
  // Whether another process records from a real input (not a monitor)
  // right now. Blocking.
  virtual PalResult<bool> other_process_recording() = 0;
};

// A stream on the default output device in its default configuration;
// when that fails, on the first other output device that opens; when none
// does, the default device's error (DeviceNotFound when there is no output
// at all). Blocking.
// make_callbacks builds the callbacks for the device about to be opened.
struct OpenedOutput {
  OutputDevice device;
  std::unique_ptr<OutputStream> stream;  // built, not started
};
PalResult<OpenedOutput> open_default_output(AudioSystem& audio,
                                            const std::function<OutputCallbacks(const OutputDevice&)>& make_callbacks);

// The PulseAudio implementation. Connects nothing until asked. The name is
// what the server shows for this program's streams.
std::unique_ptr<AudioSystem> make_pulse_audio_system(std::string application_name = "Quil");

}  // namespace quil::pal
