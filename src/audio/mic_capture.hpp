// The plain meeting recording's microphone thread ("quil-mic-capture").
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <string>

#include "audio/clock.hpp"
#include "audio/convert.hpp"
#include "audio/track.hpp"
#include "pal/audio_system.hpp"

namespace quil::audio {

struct MicCaptureShared {
  std::shared_ptr<std::atomic<bool>> running;    // cleared by the stop; only read here
  std::shared_ptr<Track> mic;                    // filled here
  std::shared_ptr<const Track> system;           // read for its length, to pad outages
  std::shared_ptr<std::atomic<bool>> mic_lost;   // set when the microphone is given up
  std::shared_ptr<NoiseProcessor> denoiser;      // or nullptr
};

// The thread body. Opens the default microphone and moves its chunks into
// the microphone track every 50 ms. A microphone quiet from the start is
// silence by the clock (its first buffer is placed at its time). A stream
// that delivered and then stalls is rebuilt; the outage is padded once: on
// a track placed by the clock, the first buffer after it is placed at its
// time; otherwise with as much silence as the system track grew from the
// stall's detection to the recovery. After 60 s of stall it sets mic_lost
// and ends. Ends when running clears. An error only when the first start
// fails (device, format, build or start).
std::expected<void, std::string> run_microphone_capture(pal::AudioSystem& audio, CaptureClock& clock,
                                                        const MicCaptureShared& shared);

}  // namespace quil::audio
