// Voice typing's microphone: while a session runs, the default input
// device's audio becomes 16 kHz mono 16-bit samples appended to the
// session's batch buffer, and each device buffer's level goes to the
// meter (the event "type-mode://audio-level").
//
// A device that already delivers 16 kHz mono 16-bit takes the direct path
// (whisper gain only). Any other device is down-mixed, noise-cancelled
// when the switch is on and the device runs at 48 kHz, given the whisper
// gain, metered and converted to 16 kHz by the run's one converter.
//
// The audio callback never waits for the batch buffer: when the session
// is reading it, the samples wait in the callback's own carry and go in
// with the next buffer, so nothing is dropped. At the stop the converter's
// tail is flushed into the buffer as well.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pal/audio_system.hpp"
#include "type_mode/settings.hpp"

namespace quil::type_mode {

// The session's batch buffer: 16 kHz mono samples.
struct VoiceBatch {
  std::mutex mutex;
  std::vector<int16_t> samples;
};

// Receives each buffer's level (0..1) on the audio thread.
using LevelSink = std::function<void(float)>;

struct MicCaptureOptions {
  std::chrono::milliseconds poll{50};  // how often the running flag is read
};

// Records until running goes false, then closes the stream and returns.
// Errors (at once, nothing recorded): "no audio input device available",
// "failed to get default input config: {}", "unsupported sample format:
// {}", "failed to build input stream: {}", "failed to start audio
// stream: {}". Stream errors while running are logged ("on-device audio
// input error: {}") and the capture goes on.
std::expected<void, std::string> run_mic_capture_ondevice(pal::AudioSystem& audio, VoiceBatch& batch,
                                                          std::atomic<bool>& running, const LevelSink& on_level,
                                                          VoiceTypingSettings& settings = voice_typing_settings(),
                                                          MicCaptureOptions options = {});

}  // namespace quil::type_mode
