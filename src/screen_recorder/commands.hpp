// The page commands over the screen recorder and the local meeting videos:
// is_screen_recording, start_screen_recording, stop_screen_recording,
// check_screen_recording_permission, open_screen_recording_settings,
// list_video_recordings, get_video_storage_bytes, reveal_video_in_finder,
// delete_video_recording. None runs on the main thread.
#pragma once

#include <cstdint>
#include <functional>

#include "command/command.hpp"

namespace quil::screen_recorder {

// What a recording start needs from the rest of the application (managed
// state, filled at start-up; absent: 0 ms of audio, screen text on).
struct ScreenRecorderInputs {
  // Milliseconds of meeting audio recorded so far; 0 when none records.
  std::function<int64_t()> audio_elapsed_ms;
  // The preference screen_text_capture_enabled (true when unreadable).
  std::function<bool()> screen_text_enabled;
};

void register_commands(CommandTable& table);

}  // namespace quil::screen_recorder
