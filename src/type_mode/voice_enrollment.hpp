// Recording a voice enrolment: the default microphone is recorded for the
// asked number of seconds as float samples (down-mixed to mono), then
// handed to nc::save_voice_enrollment, which stores the embedding and the
// marker. Enrolment does not switch voice isolation on.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "nc/enrollment.hpp"
#include "pal/audio_system.hpp"

namespace quil::type_mode {

// Waits the recording time; tests pass a shorter wait.
using EnrollmentWait = std::function<void(std::chrono::seconds)>;

// A recording lasts 3 to 30 s: a shorter ask records 3 s, a longer one 30 s.
inline constexpr uint32_t kEnrollmentMinSeconds = 3;
inline constexpr uint32_t kEnrollmentMaxSeconds = 30;

// Blocks for the recording (seconds, clamped as above; logged "voice
// enrollment: recording {}s of audio") plus the embedding. Errors: "no audio input
// device available", "failed to get default input config: {}", "failed to
// build enrollment stream: {}", "failed to start enrollment stream: {}",
// and those of nc::save_voice_enrollment ("no audio captured during
// enrollment", ...). Stream errors are logged ("enrollment audio error:
// {}").
std::expected<void, std::string> run_voice_enrollment(pal::AudioSystem& audio, uint32_t seconds,
                                                      const nc::EnrollmentFiles& files = nc::default_enrollment_files(),
                                                      const EnrollmentWait& wait = {});

}  // namespace quil::type_mode
