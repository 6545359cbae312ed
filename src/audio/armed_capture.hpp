// The voice-armed recording's microphone thread ("quil-mic-capture-armed").
// The microphone runs from the moment of arming; every chunk feeds the
// voice-activity orchestrator, and nothing is written to the microphone
// track until it reports speech: then its pre-roll is written first, and
// the head-trim counter says how many leading system samples have no
// microphone counterpart (the stop drops them, so both tracks start
// together). RecordingStopped stops the recording's capture.
//
// From the onset on the microphone track keeps to the clock as the plain
// one does: a source that has delivered nothing yet is silence, not a
// stall; after a stall the first buffers are placed at the time they were
// heard, so the outage is padded once and a burst that brings its gap's
// samples itself gets no pad.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "audio/clock.hpp"
#include "audio/track.hpp"
#include "audio/vad_orchestrator.hpp"
#include "pal/audio_system.hpp"

namespace quil::audio {

struct ArmedCaptureShared {
  std::shared_ptr<std::atomic<bool>> running;  // this thread also clears it
  std::shared_ptr<Track> mic;
  std::shared_ptr<const Track> system;
  std::shared_ptr<std::atomic<uint64_t>> head_trim;
  std::shared_ptr<std::atomic<bool>> mic_lost;
  std::shared_ptr<VadOrchestratorState> orchestrator;
  // Where the head trim is also written once known (empty: nowhere).
  std::filesystem::path head_trim_file;
  // When the recording started: the system track's sample 0.
  CaptureClock::time_point origin;
};

// The thread body. Errors: "orch lock: {}" and the start errors of the
// microphone (audio/mic_stream.hpp, start: "failed to start armed input
// stream: {}").
std::expected<void, std::string> run_armed_microphone_capture(pal::AudioSystem& audio, CaptureClock& clock,
                                                              const ArmedCaptureShared& shared);

}  // namespace quil::audio
