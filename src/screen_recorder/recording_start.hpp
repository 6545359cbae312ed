// What happens when a meeting recording starts, however it was started:
// the screen is recorded as the user's preferences say, or the pages are
// told on "screen-recording://target" why only audio is recorded; then the
// auto-stop watchdog is started for the meeting.
//
// This desktop has no screen capture yet, so every start ends in audio
// only, with the notice its case calls for:
//   preferences unreadable, or screen recording switched off: "音声のみ";
//   mode "full_screen": the capture cannot start, the warning
//     "auto screen recording failed: <why>" and "音声のみ（画面録画に失敗）";
//   any other mode: no meeting window is found, the Info line
//     "screen recording skipped: no meeting window detected
//     (screen_record_mode=meeting_window)" and "音声のみ（会議ウィンドウ未検出）".
// One notice per start; the audio recording is never affected.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "command/events.hpp"

namespace quil::screen_recorder {

inline constexpr std::string_view kTargetEvent = "screen-recording://target";

// The user's screen-recording preferences as read at a recording's start.
struct ScreenRecordChoice {
  bool enabled = true;     // screen_record_enabled
  std::string mode;        // screen_record_mode: "full_screen", "meeting_window", ...
};

// What the routine works with, lent by the application.
struct RecordingStartServices {
  EventSink& events;
  // Reads the preferences anew; nullopt when they cannot be read.
  std::function<std::optional<ScreenRecordChoice>()> read_choice;
  // Starts the auto-stop watchdog for the meeting (audio/auto_stop_watchdog.hpp).
  std::function<void(const std::string& meeting_id)> start_watchdog;
};

// The meeting id a "recording://started" payload carries: the JSON string,
// or else the payload's text without its surrounding double quotes.
std::string meeting_id_of(const nlohmann::json& payload);

// The listener of "recording://started": picks what to record, reports it,
// then starts the watchdog. Never fails; returns once both are done or
// handed on. Safe from any thread.
void on_recording_started(const RecordingStartServices& services, const nlohmann::json& payload);

}  // namespace quil::screen_recorder
