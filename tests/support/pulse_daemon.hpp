// A private PulseAudio daemon for tests that need real audio: its own
// runtime folder and socket, a null sink for the speaker (the default
// sink: what is played there is the computer's own sound) and one for the
// microphone, whose monitor feeds the microphone source (the default
// source, a real source and not a monitor: what is played into the
// microphone sink is what the microphone hears). Nothing plays into either
// sink unless a test does. Stopped by its pid when destroyed.
#pragma once

#include <sys/types.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace quil::testing {

class PulseDaemon {
 public:
  static constexpr const char* kSpeakerSink = "quil_test_speaker";
  static constexpr const char* kMicSink = "quil_test_mic";
  static constexpr const char* kMicSource = "quil_test_microphone";

  // A running daemon, or why not (no pulseaudio installed, no start).
  static std::expected<std::unique_ptr<PulseDaemon>, std::string> start();
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  // "unix:<folder>/native", for PULSE_SERVER.
  std::string server() const;
  // PULSE_SERVER, XDG_RUNTIME_DIR and HOME of this daemon.
  std::vector<std::string> env() const;
  // Runs a tool (pactl, paplay, ...) against the daemon; its exit status,
  // or -1 when it could not run.
  int run(const std::string& program, const std::vector<std::string>& args) const;
  // Suspends the microphone source (it delivers nothing, as a microphone
  // that is waking up or switching profile) or resumes it; true on success.
  bool suspend_microphone(bool suspended) const;

 private:
  PulseDaemon() = default;
  TempDir dir_;
  pid_t pid_ = -1;
};

// Whether a program is on the PATH.
bool have_program(const std::string& name);

}  // namespace quil::testing
