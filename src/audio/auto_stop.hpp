// Automatic stops of a meeting recording. A stop is never immediate: a
// request (the meeting application closed or let go of the microphone, a
// long silence, the calendar event ended) becomes the one pending stop,
// announced to the pages as "auto-stop://pending" with a countdown; the
// recording stops when the countdown runs out ("auto-stop://triggered"),
// unless the user confirms at once or cancels ("auto-stop://cancelled") or
// the recording stops by other means first. The requests and commands are
// in audio/recording.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "db/db.hpp"
#include "util/guarded.hpp"

namespace quil::audio {

struct AutoStopReason {
  enum class Kind { MeetingAppExit, MeetingMicReleased, Silence, CalendarEnded };
  Kind kind = Kind::Silence;
  std::string app_name;            // MeetingAppExit
  uint32_t seconds = 0;            // Silence
  int64_t seconds_since_end = 0;   // CalendarEnded

  // "meeting_app_exit", "meeting_mic_released", "silence", "calendar_ended".
  std::string_view kind_name() const;
  // The sentence the pages show, e.g. "3 分以上の沈黙を検出".
  std::string describe() const;
  // {"kind":...} or {"kind":...,"data":{...}}.
  nlohmann::ordered_json to_json() const;
};

struct PendingStop {
  std::string request_id;
  AutoStopReason reason;
  std::chrono::steady_clock::time_point requested_at;
  std::shared_ptr<std::atomic<bool>> cancelled;  // shared with its countdown
  uint32_t countdown_sec = 0;
};

// At most one pending stop per application (managed state).
using AutoStopState = util::Guarded<std::optional<PendingStop>>;

// Forgets the pending stop after any stop; its countdown then does nothing.
void clear_pending_on_stop(AutoStopState* state);

struct RuntimeAutoStopPrefs {
  int64_t silence_timeout_sec = 60;
  uint32_t countdown_sec = 10;  // 5..60
  bool from_store = false;
};
// The stored settings, or the defaults when the store cannot be read.
RuntimeAutoStopPrefs read_runtime_prefs(db::DbState* db);

}  // namespace quil::audio
