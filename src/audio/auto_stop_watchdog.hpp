// The auto-stop watchdog. While a recording runs it looks every 30 s, in
// this order, for:
//   1. the microphone lost for good: "recording://mic-lost", then a stop;
//   2. the four-hour limit: "auto-stop://max-duration-forced", then a stop;
//   3. another process (the meeting application) letting go of the
//      microphone after it was seen recording: a "meeting_mic_released"
//      request;
//   4. 180 s of quiet in both recorded tracks: a "silence" request of 180 s;
//   5. the voice-activity orchestrator entering its silence countdown: when
//      the last 30 s of both tracks are quiet, a "silence" request carrying
//      the silence timeout; when the other side still talks, the
//      orchestrator's countdown is cancelled instead.
// 1 and 2 stop at once; the rest go through request_auto_stop, so the pages
// show a countdown the user can confirm or cancel, and the user's settings
// may decline them. Every setting is read again at each tick.
#pragma once

#include <chrono>
#include <string>

#include "audio/recording.hpp"

namespace quil::audio {

inline constexpr std::chrono::seconds kWatchdogTick{30};
// Seconds of quiet in both tracks after which a "silence" stop is asked for.
inline constexpr uint32_t kBufferSilenceStopSec = 180;

// Starts the watchdog for a recording that has just started (the meeting
// id is for the log). One runs per process: while one runs this logs, does
// nothing else and answers false, and the running one follows the new
// recording. Its ticks wait through scope.hooks.after; it ends at the first
// tick that finds no recording. The scope's states must outlive it.
bool start_watchdog(const RecordingScope& scope, const std::string& meeting_id);

// Whether a watchdog runs now.
bool watchdog_running();

}  // namespace quil::audio
