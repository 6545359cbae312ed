// The meeting application monitor: notices a meeting application (Zoom,
// Webex, Microsoft Teams) or a meeting page in a browser, and by the
// user's detection mode (meeting_detect_mode) asks the pages to offer a
// recording ("ask": "recording://confirm-requested"), records by itself
// ("auto_record") or stays silent ("off"). When the application has been
// gone for more than the grace period it asks audio capture for the
// automatic stop of the running recording (in every mode).
//
// A poll every kMonitorPoll: the excluded list, one process scan, the
// browser's window titles when the scan found a browser, then the
// decision against the monitor's state. An opted-out calendar event
// running now is never recorded by either flow. Starts go through
// audio::start_recording, so the meeting row is written under the capture
// lock (capture, then store: the one lock order) and a start that cannot
// write its row does not record; a failed start is reported to the pages
// as "recording://start-failed" ({"app_name","error"}).
//
// MeetingMonitor is used by one caller at a time (the monitor's polls run
// one after another); the functions below it are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "audio/recording.hpp"
#include "audio/virtual_mic.hpp"
#include "detection/auto_recorded.hpp"
#include "detection/notify.hpp"
#include "detection/scan.hpp"
#include "pal/window_titles.hpp"

namespace quil::detection {

inline constexpr std::chrono::seconds kMonitorPoll{10};
inline constexpr std::chrono::seconds kMonitorGrace{29};
inline constexpr const char* kConfirmRequestedEvent = "recording://confirm-requested";
inline constexpr const char* kStartFailedEvent = "recording://start-failed";
// The capture manager's answer to a start while a recording runs.
inline constexpr std::string_view kAlreadyRecording = "A recording is already in progress";

// What the two recording flows work with; every pointer may be null.
struct DetectionScope {
  audio::RecordingScope recording;
  AutoRecordedEventsState* recorded = nullptr;
  audio::VirtualMicState* virtual_mic = nullptr;
  Notifier* notifier = nullptr;
};

// The calendar context of a detected meeting: the event running now, else
// the first starting within 900 s; the label alone when there is none.
struct CalendarMeta {
  std::string title;
  std::optional<std::string> participants;
  std::optional<std::string> event_id;
  bool opted_out = false;  // the event is opted out of automatic recording
};
CalendarMeta active_calendar_meta(db::Connection& conn, const std::string& label,
                                  std::chrono::system_clock::time_point now);

// meeting_detect_mode: "off", "auto_record", anything else (and an
// unreadable store) "ask".
std::string read_detect_mode(db::DbState* db);
// auto_record_silence_timeout_sec > 0; false when unreadable.
bool vad_enabled(db::DbState* db);
// notify_recording_start; true when unreadable.
bool notify_recording_start_enabled(db::DbState* db);

// The "ask" flow: a confirm request, or a recording when the calendar event
// running now may be recorded (auto_record_calendar).
void try_auto_record(DetectionScope& scope, const std::string& label, std::optional<std::string>& last_recorded_app,
                     std::chrono::system_clock::time_point now);
// The "auto_record" flow: a recording, titled after the calendar event
// when one runs.
void try_auto_record_direct(DetectionScope& scope, const std::string& label,
                            std::optional<std::string>& last_recorded_app, std::chrono::system_clock::time_point now);

struct MonitorState {
  std::optional<std::string> current_app;
  std::optional<std::chrono::steady_clock::time_point> gone_since;
  bool current_via_browser = false;
  std::optional<std::string> last_recorded_app;
};

struct MonitorServices {
  std::function<DetectedMeetingApp()> scan = detect_meeting_app;
  // nullopt without an X11 display.
  std::function<std::optional<std::vector<pal::TopWindow>>()> windows = pal::list_top_windows;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<std::chrono::system_clock::time_point()> wall_now = [] { return std::chrono::system_clock::now(); };
  std::chrono::seconds grace = kMonitorGrace;
  uint32_t own_pid = 0;  // its windows are never a browser meeting
};

class MeetingMonitor {
 public:
  MeetingMonitor(DetectionScope scope, MonitorServices services);
  void poll();
  const MonitorState& state() const { return state_; }

 private:
  std::optional<std::string> resolve_label(const DetectedMeetingApp& scan);
  void start_actions(const std::string& label);
  void grace_expired();

  DetectionScope scope_;
  MonitorServices services_;
  MonitorState state_;
  bool wayland_noted_ = false;
};

// The window to record for the meeting running now: its window class and
// the label shown for it. One fresh scan, the excluded list not applied.
struct MeetingCaptureTarget {
  std::string bundle_id;  // the window's WM_CLASS class name
  std::string label;
};
std::optional<MeetingCaptureTarget> meeting_capture_target(const MonitorServices& services,
                                                           const std::function<int32_t()>& mic_in_use);

// What the settings page lists: "Zoom", "Webex", "Microsoft Teams",
// "Web会議", "Chrome", "Edge", "Arc", "Safari", "Brave", "Firefox".
const std::vector<std::string>& known_targets();

}  // namespace quil::detection
