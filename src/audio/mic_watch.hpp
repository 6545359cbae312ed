// Keeps the pages' microphone line true while nothing records: when an
// input device comes or goes, or the default input moves, the default
// microphone is read again and, when what the pages show changed, sent as
//   "audio://mic-changed" {"status": "connected"|"muted"|"disconnected",
//                          "name": <the default microphone's name, "" when none>,
//                          "removed": <the name of the microphone shown
//                                      before, when that device is gone; else null>}
// Reading the server happens on a thread of the watch's own, never on the
// audio system's event thread, and a burst of device events (a module
// unloaded takes a sink, its monitor and a source with it) is read once or
// twice, not once per event.
#pragma once

#include <memory>
#include <string>

#include "pal/audio_system.hpp"

namespace quil {
class EventSink;
}

namespace quil::audio {

// The default microphone as the pages name it: its status as
// get_mic_status answers, its id and its name (both "" when there is none).
struct MicSnapshot {
  std::string status;
  std::string id;
  std::string name;
  friend bool operator==(const MicSnapshot&, const MicSnapshot&) = default;
};
MicSnapshot read_mic_snapshot(pal::AudioSystem& audio);

class MicWatch {
 public:
  // audio and events outlive the watch.
  MicWatch(pal::AudioSystem& audio, EventSink& events);
  // Stops listening and joins the reading thread.
  ~MicWatch();
  MicWatch(const MicWatch&) = delete;
  MicWatch& operator=(const MicWatch&) = delete;

  // Takes the current microphone as what the pages show and starts
  // listening; the audio system's error when it cannot. Call once.
  pal::PalResult<void> start();

 private:
  struct Inner;
  std::unique_ptr<Inner> inner_;
};

}  // namespace quil::audio
