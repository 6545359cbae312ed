// Muting the computer's sound while the user dictates, so the microphone
// does not pick up what is playing, and restoring it afterwards -- unless
// it was already muted before, which is then left alone.
//
// Works on the default output device of the audio server through its
// command-line client (pactl, which PipeWire's pulse server answers too).
// A tool that is missing or fails never stops a session.
#pragma once

#include <atomic>
#include <chrono>

namespace quil::type_mode {

class SystemMute {
 public:
  // After delay, mutes the default output unless it is muted already (then
  // remembers that, and leaves it). Nothing happens when still_running
  // has gone false meanwhile: a session shorter than the delay has already
  // restored, and a mute now would stay for good. Logs "system audio
  // muted for recording". Blocking: run it on a thread of its own.
  void mute(const std::atomic<bool>& still_running,
            std::chrono::milliseconds delay = std::chrono::milliseconds(600));
  // Unmutes the default output unless it was muted before this system
  // muted it; logs "system audio restored". The flag stays as it is.
  void unmute();

  bool was_muted_before() const { return was_muted_before_.load(); }

 private:
  std::atomic<bool> was_muted_before_{false};
};

// The process's one.
SystemMute& system_mute();

}  // namespace quil::type_mode
