// Playback of a recording through the output device: play, pause and
// resume, seek, a speed factor, and where playback stands.
//
// PlaybackManagerState owns one thread, "quil-playback", which owns the
// output stream and the decoder; the page commands reach it only through
// a message channel and read the position from a tracker they keep beside
// it, estimated from the clock (position at the last start + time since
// then x speed, never past the file's length), never from the device.
//
//   playback_start      {path}      -> null    reads the WAV header, plays
//   playback_stop                   -> null
//   playback_toggle                 -> boolean  true when now playing; waits
//                                               for the thread up to 1 s
//   playback_seek       {offsetSec} -> number   relative; the new position;
//                                               waits up to 2 s
//   playback_set_speed  {speed}     -> null
//   playback_position               -> number   seconds
//   playback_duration   {path}      -> number   the WAV file's length
//
// Only files inside the recordings folders are played: any other path is
// refused before anything is opened (recordings::open_for_reading).
//
// The thread decodes (decoder.hpp) and resamples to the device's rate at
// the file's rate times the speed (so speed changes tempo and pitch
// together) into a queue of about 300 ms that the device's callback
// drains; pausing holds the queue, and after the last sample, or while
// nothing is loaded, the device gets silence. A speed that is not a
// positive number the resampler can take keeps the previous one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "audio/clock.hpp"
#include "recordings/folders.hpp"
#include "util/channel.hpp"
#include "util/guarded.hpp"

namespace quil {
class CommandTable;
}
namespace quil::pal {
class AudioSystem;
}

namespace quil::audio {

// The commands' record of what is loaded and where playback stands.
struct PositionTracker {
  std::optional<std::string> path;                      // absent: nothing loaded
  std::optional<CaptureClock::time_point> started_at;  // present while playing
  double base_secs = 0.0;      // the position at started_at, or the frozen one
  double duration_secs = 0.0;  // the loaded file's length
  float speed = 1.0f;          // 1.0 = normal speed
};

// The position the tracker gives at now: base + speed x elapsed, limited to
// the length (a NaN on either side gives the other), and never below 0.
double folded_position(const PositionTracker& tracker, CaptureClock::time_point now);

struct PlaybackOptions {
  std::chrono::milliseconds toggle_wait{1000};
  std::chrono::milliseconds seek_wait{2000};
};

struct AudioCmd;

class PlaybackManagerState {
 public:
  // Starts the playback thread. audio and clock must outlive the state.
  // Throws std::runtime_error("failed to spawn playback thread") when the
  // thread cannot start.
  PlaybackManagerState(pal::AudioSystem& audio, recordings::RecordingFolders folders, CaptureClock& clock = real_clock(),
                       PlaybackOptions options = {});
  // Closes the channel and waits for the thread, which releases the device.
  ~PlaybackManagerState();
  PlaybackManagerState(const PlaybackManagerState&) = delete;
  PlaybackManagerState& operator=(const PlaybackManagerState&) = delete;

  // The commands. Thread-safe; each takes the sender lock, then the
  // tracker lock, and holds both until it returns (playback_position takes
  // the tracker's only). Errors: "Lock: poisoned lock: another task failed
  // inside", "Send: sending on a closed channel", and per command:
  // start: "Cannot open WAV: {e}", "Invalid WAV: sample_rate is 0" (the
  //   current playback goes on). It does not wait for the thread: a file
  //   that then fails to decode is only logged.
  std::expected<void, std::string> playback_start(const std::string& path);
  std::expected<void, std::string> playback_stop();
  // "Recv: timed out waiting on channel" (the thread toggles later all the
  // same), "Recv: channel is empty and sending half is closed".
  std::expected<bool, std::string> playback_toggle();
  // "No active playback", "Seek timed out: {e}" (e as for toggle), "Seek
  // failed: {e}" with the thread's text ("Cannot open file: ...").
  std::expected<double, std::string> playback_seek(double offset_sec);
  std::expected<void, std::string> playback_set_speed(float speed);
  std::expected<double, std::string> playback_position();

  // A copy of the tracker, for tests and diagnostics.
  std::expected<PositionTracker, std::string> tracker();

 private:
  using Sender = util::Sender<AudioCmd>;
  struct Held;  // both locks, in their order
  std::expected<Held, std::string> lock_both();
  recordings::RecordingFolders folders_;
  CaptureClock& clock_;
  PlaybackOptions options_;
  util::Guarded<Sender> sender_;
  util::Guarded<PositionTracker> tracker_;
  std::thread thread_;
};

// The length in seconds of the WAV file at path, which must lie in the
// recordings folders. Errors: "Cannot open WAV: {e}" (of the opener's kind:
// recordings::open_for_reading), "Invalid WAV: sample_rate is 0".
std::expected<double, CommandError> playback_duration(const recordings::RecordingFolders& folders, const std::string& path);

void register_playback_commands(CommandTable& table);

}  // namespace quil::audio
