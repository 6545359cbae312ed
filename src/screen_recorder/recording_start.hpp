// What happens when a meeting recording starts, however it was started:
// the screen is recorded as the user's preferences say (the meeting
// application's window, or the whole display in mode "full_screen"), and
// the pages learn on "screen-recording://target" what is filmed or why
// only audio is recorded; then the auto-stop watchdog is started.
//
// Notices: the target's label when the recorder started; "音声のみ"
// (switched off or preferences unreadable); "音声のみ（会議ウィンドウ未検出）"
// (no meeting window); after a failed start "音声のみ（前の録画を保存中）"
// (the previous video is still being finished), "音声のみ（画面録画に失敗）"
// (the screen can be read, the start failed anyway) or
// "音声のみ（画面録画の権限が必要）" followed by
// "screen-recording://permission-needed" (the screen cannot be read: no
// X11 display). One notice per start; the audio recording is never
// affected.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "command/events.hpp"

namespace quil::screen_recorder {

inline constexpr std::string_view kTargetEvent = "screen-recording://target";
inline constexpr std::string_view kPermissionNeededEvent = "screen-recording://permission-needed";
inline constexpr std::string_view kFullScreenLabel = "画面全体";
inline constexpr std::string_view kStillFinalizing = "previous screen recording is still finalizing (busy)";
inline constexpr std::string_view kRecordingEnded = "recording ended before screen capture could start";

// The user's screen-recording preferences as read at a recording's start.
struct ScreenRecordChoice {
  bool enabled = true;     // screen_record_enabled
  std::string mode;        // screen_record_mode: "full_screen", "meeting_window", ...
};

// The window to film: its application's window class and the label the pages show.
struct ScreenCaptureTarget {
  std::string app_class;
  std::string label;
};

// The screen recorder as the start sees it.
struct ScreenRecorderControl {
  std::function<bool()> is_recording;
  std::function<bool()> permission_granted;
  // Whether the meeting capture still records this meeting.
  std::function<bool(const std::string& meeting_id)> current_recording_is;
  // Starts filming for the meeting; answers the video-only path or why not.
  std::function<std::expected<std::string, std::string>(const std::string& meeting_id, const std::string& app_class)>
      start;
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};

// What the routine works with, lent by the application.
struct RecordingStartServices {
  EventSink& events;
  // Reads the preferences anew; nullopt when they cannot be read.
  std::function<std::optional<ScreenRecordChoice>()> read_choice;
  // The meeting application's window to film; nullopt when none is found.
  std::function<std::optional<ScreenCaptureTarget>()> capture_target;
  // Runs the start in the background (it may wait 75 s for the recorder).
  std::function<void(std::function<void()>)> spawn = [](std::function<void()> task) { task(); };
  ScreenRecorderControl recorder;
  // Starts the auto-stop watchdog for the meeting (audio/auto_stop_watchdog.hpp).
  std::function<void(const std::string& meeting_id)> start_watchdog;
};

// The meeting id a "recording://started" payload carries: the JSON string,
// or else the payload's text without its surrounding double quotes.
std::string meeting_id_of(const nlohmann::json& payload);

// Waits (250 ms steps, at most 75 s) while the recorder still finishes an
// earlier video, checks the meeting is still the one recorded, then
// starts. Errors: kStillFinalizing, kRecordingEnded, or the start's own.
std::expected<std::string, std::string> start_screen_recording_when_free(const ScreenRecorderControl& recorder,
                                                                         const std::string& meeting_id,
                                                                         const std::string& app_class);

// The listener of "recording://started": picks what to record, hands the
// start to services.spawn, then starts the watchdog. Never fails. Safe
// from any thread; services' functions are copied into the spawned task.
void on_recording_started(const RecordingStartServices& services, const nlohmann::json& payload);

}  // namespace quil::screen_recorder
