#include "detection/monitor.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "audio/preference_accessors.hpp"
#include "calendar/cache.hpp"
#include "calendar/optout.hpp"
#include "db/preference_accessors.hpp"
#include "detection/browser_titles.hpp"
#include "detection/preference_accessors.hpp"
#include "preferences/preferences.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace quil::detection {
namespace {

std::shared_ptr<spdlog::logger> monitor_log() { return util::logger("quil::detection::monitor"); }

std::optional<preferences::UserPreferences> read_prefs(db::DbState* db) {
  if (db == nullptr) return std::nullopt;
  auto held = db->lock();
  if (!held) return std::nullopt;
  auto prefs = preferences::load_preferences(**held);
  if (!prefs) return std::nullopt;
  return *prefs;
}

std::vector<std::string> read_excluded(db::DbState* db) {
  if (db == nullptr) return {};
  auto held = db->lock();
  if (!held) return {};
  return detection::get_meeting_detect_excluded(**held).value_or(std::vector<std::string>{});
}

bool listed(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

CalendarMeta meta_under_lock(db::DbState* db, const std::string& label, std::chrono::system_clock::time_point now) {
  if (db != nullptr) {
    if (auto held = db->lock()) return active_calendar_meta(**held, label, now);
  }
  return {label, std::nullopt, std::nullopt, false};
}

bool capture_busy(audio::CaptureManagerState& capture) {
  auto held = capture.lock();
  return !held || (*held)->state().kind == audio::CaptureState::Kind::Recording;
}

// Starts the recording of a detected meeting; the meeting id, or nothing
// after logging and reporting the failure to the pages.
std::optional<std::string> start_detected(DetectionScope& scope, const std::string& label, const CalendarMeta& meta,
                                          std::string_view flow) {
  const bool vad = vad_enabled(scope.recording.db);
  if (vad && scope.recording.orchestrator == nullptr) {
    monitor_log()->warn("{}: VAD enabled but VadOrchestratorState not found — falling back{}", flow,
                        flow == "auto-record" ? " to direct recording" : "");
  }
  auto id = audio::start_recording(scope.recording, audio::RecordingStart{.target_app = label,
                                                                          .title = meta.title,
                                                                          .participants = meta.participants,
                                                                          .armed = vad,
                                                                          .automatic = true});
  if (!id) {
    monitor_log()->warn("{}: failed to start recording: {}", flow, id.error());
    // One that lost the race to another start is no failure to report.
    if (id.error() != kAlreadyRecording) {
      scope.recording.events.emit(kStartFailedEvent, nlohmann::ordered_json{{"app_name", label}, {"error", id.error()}});
    }
    return std::nullopt;
  }
  if (meta.event_id) mark_event_recorded(scope.recorded, *meta.event_id);
  monitor_log()->info("{}: recording started (meeting_id={})", flow, *id);
  return *id;
}

// Whether the calendar event keeps the flow from recording (logged).
bool event_blocks(DetectionScope& scope, const CalendarMeta& meta, const std::string& label,
                  std::optional<std::string>& last_recorded_app, std::string_view flow) {
  if (!meta.event_id) return false;
  if (meta.opted_out) {
    monitor_log()->info("{}: calendar event {} is opted out — not recording", flow, *meta.event_id);
  } else if (event_already_recorded(scope.recorded, *meta.event_id)) {
    monitor_log()->info("{}: meeting already recorded this session (event={}) — skipping duplicate", flow,
                        *meta.event_id);
  } else {
    return false;
  }
  last_recorded_app = label;
  return true;
}

}  // namespace

CalendarMeta active_calendar_meta(db::Connection& conn, const std::string& label,
                                  std::chrono::system_clock::time_point now) {
  CalendarMeta fallback{label, std::nullopt, std::nullopt, false};
  auto events = calendar::get_cached_events_today(conn, now);
  if (!events) return fallback;
  const calendar::CalendarEvent* found = nullptr;
  for (const auto& event : *events) {
    auto start = util::parse_rfc3339(event.start);
    auto end = util::parse_rfc3339(event.end);
    if (start && end && *start <= now && now <= *end) {
      found = &event;
      break;
    }
  }
  if (found == nullptr) {
    for (const auto& event : *events) {
      auto start = util::parse_rfc3339(event.start);
      if (start && *start > now && *start - now <= std::chrono::seconds(900)) {
        found = &event;
        break;
      }
    }
  }
  if (found == nullptr) return fallback;
  return {found->title, calendar::participant_names(*found), found->id,
          calendar::is_opted_out(conn, found->id).value_or(false)};
}

std::string read_detect_mode(db::DbState* db) {
  auto prefs = read_prefs(db);
  if (!prefs) return "ask";
  return prefs->meeting_detect_mode;
}

bool vad_enabled(db::DbState* db) {
  if (db == nullptr) return false;
  auto held = db->lock();
  if (!held) return false;
  auto seconds = audio::get_auto_record_silence_timeout_sec(**held);
  return seconds && *seconds > 0;
}

bool notify_recording_start_enabled(db::DbState* db) {
  auto prefs = read_prefs(db);
  return !prefs || prefs->notify_recording_start;
}

void try_auto_record(DetectionScope& scope, const std::string& label, std::optional<std::string>& last_recorded_app,
                     std::chrono::system_clock::time_point now) {
  if (last_recorded_app == label) return;
  if (scope.recording.db == nullptr || capture_busy(scope.recording.capture)) return;
  const CalendarMeta meta = meta_under_lock(scope.recording.db, label, now);
  if (event_blocks(scope, meta, label, last_recorded_app, "auto-record")) return;
  std::string reason = "no_calendar_event";
  if (meta.event_id) {
    auto prefs = read_prefs(scope.recording.db);
    if (prefs && prefs->auto_record_calendar) {
      monitor_log()->info("auto-record: starting recording (app={}, calendar event linked)", label);
      auto id = start_detected(scope, label, meta, "auto-record");
      if (!id) return;
      last_recorded_app = label;
      if (scope.notifier != nullptr && notify_recording_start_enabled(scope.recording.db)) {
        scope.notifier->notify_autorecord_started(meta.title, false, *id);
      }
      return;
    }
    reason = "calendar_consent_pending";
  }
  monitor_log()->info("auto-record: {} detected but not auto-record-eligible (reason={}) — emitting confirm-requested",
                      label, reason);
  nlohmann::ordered_json request{{"app_name", label}, {"reason", reason}};
  // The page's "not this time" names the event, so it is not offered again.
  if (meta.event_id) request["event_id"] = *meta.event_id;
  scope.recording.events.emit(kConfirmRequestedEvent, request);
}

void try_auto_record_direct(DetectionScope& scope, const std::string& label,
                            std::optional<std::string>& last_recorded_app, std::chrono::system_clock::time_point now) {
  if (last_recorded_app == label) return;
  const CalendarMeta meta = meta_under_lock(scope.recording.db, label, now);
  if (event_blocks(scope, meta, label, last_recorded_app, "auto-record (direct)")) return;
  if (capture_busy(scope.recording.capture)) return;
  if (start_detected(scope, label, meta, "auto-record (direct)")) last_recorded_app = label;
}

MeetingMonitor::MeetingMonitor(DetectionScope scope, MonitorServices services)
    : scope_(std::move(scope)), services_(std::move(services)) {}

std::optional<std::string> MeetingMonitor::resolve_label(const DetectedMeetingApp& scan) {
  switch (scan.kind) {
    case DetectedMeetingApp::Kind::None: return std::nullopt;
    case DetectedMeetingApp::Kind::Native: return scan.name;
    case DetectedMeetingApp::Kind::Browser: break;
  }
  auto windows = services_.windows ? services_.windows() : std::nullopt;
  if (!windows) {
    if (!wayland_noted_) {
      monitor_log()->info("browser {}: no X11 display, so browser meetings cannot be told (Wayland without X11)",
                          scan.name);
      wayland_noted_ = true;
    }
    return std::nullopt;
  }
  auto service = browser_meeting(scan.name, *windows, services_.own_pid);
  if (!service) monitor_log()->debug("browser {}: no meeting (no window titled like a meeting page)", scan.name);
  return service;
}

void MeetingMonitor::poll() {
  const auto excluded = read_excluded(scope_.recording.db);
  DetectedMeetingApp scan = services_.scan();
  if (listed(excluded, scan.name)) scan = DetectedMeetingApp::none();
  const bool browser = scan.kind == DetectedMeetingApp::Kind::Browser;
  std::optional<std::string> label = resolve_label(scan);
  if (label && listed(excluded, *label)) label.reset();
  if (label && state_.current_app && browser && state_.current_via_browser) label = state_.current_app;

  if (label) {
    if (!state_.current_app) {
      monitor_log()->info("meeting app detected: {}", *label);
      start_actions(*label);
    } else if (*state_.current_app != *label) {
      monitor_log()->info("meeting app changed: {} -> {}", *state_.current_app, *label);
      start_actions(*label);
    }
    state_.gone_since.reset();
    state_.current_app = label;
  } else if (state_.current_app) {
    const auto now = services_.now();
    if (!state_.gone_since) {
      state_.gone_since = now;
      monitor_log()->info("meeting app no longer running: {} (grace {}s)", *state_.current_app, services_.grace.count());
    } else if (std::chrono::duration_cast<std::chrono::seconds>(now - *state_.gone_since) > services_.grace) {
      grace_expired();
    }
  }
  state_.current_via_browser = browser && state_.current_app.has_value();
}

void MeetingMonitor::start_actions(const std::string& label) {
  if (scope_.virtual_mic != nullptr && scope_.recording.db != nullptr) {
    std::optional<bool> wanted;
    if (auto held = scope_.recording.db->lock()) {
      if (auto on = audio::get_virtual_mic_auto_enabled(**held)) wanted = *on;
    }
    if (wanted == true) {
      if (auto mic = scope_.virtual_mic->lock()) {
        if (auto started = (*mic)->start(); !started) {
          monitor_log()->warn("virtual_mic: auto-start failed: {}", started.error());
        }
      }
    }
  }
  const std::string mode = read_detect_mode(scope_.recording.db);
  if (mode == "auto_record") {
    monitor_log()->info("meeting detect mode=auto_record: starting recording");
    try_auto_record_direct(scope_, label, state_.last_recorded_app, services_.wall_now());
  } else if (mode == "off") {
    monitor_log()->debug("meeting detect mode=off, suppressing event");
  } else {
    try_auto_record(scope_, label, state_.last_recorded_app, services_.wall_now());
  }
}

void MeetingMonitor::grace_expired() {
  const std::string label = *state_.current_app;
  monitor_log()->info("meeting app gone for >{}s: requesting auto-stop for {}", services_.grace.count(), label);
  int64_t countdown = 10;
  if (auto prefs = read_prefs(scope_.recording.db)) countdown = std::clamp<int64_t>(prefs->auto_stop_countdown_sec, 5, 60);
  audio::AutoStopReason reason{.kind = audio::AutoStopReason::Kind::MeetingAppExit, .app_name = label};
  if (auto requested = audio::request_auto_stop(scope_.recording, reason, static_cast<uint32_t>(countdown));
      !requested) {
    monitor_log()->debug("auto-stop request for {} failed: {}", label, requested.error());
  }
  if (scope_.virtual_mic != nullptr) {
    if (auto mic = scope_.virtual_mic->lock(); mic && (*mic)->is_running()) (*mic)->stop();
  }
  state_.last_recorded_app.reset();
  state_.gone_since.reset();
  state_.current_app.reset();
}

namespace {

// The window classes of the applications, for the screen recorder.
std::optional<std::string> window_class_of(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kClasses[] = {
      {"Zoom", "zoom"},           {"Webex", "Webex"},        {"Microsoft Teams", "teams-for-linux"},
      {"Chrome", "Google-chrome"}, {"Edge", "Microsoft-edge"}, {"Brave", "Brave-browser"},
      {"Firefox", "firefox"},
  };
  for (const auto& [app, cls] : kClasses) {
    if (app == name) return std::string(cls);
  }
  return std::nullopt;
}

}  // namespace

std::optional<MeetingCaptureTarget> meeting_capture_target(const MonitorServices& services,
                                                           const std::function<int32_t()>& mic_in_use) {
  const DetectedMeetingApp scan = services.scan();
  auto cls = window_class_of(scan.name);
  if (scan.kind == DetectedMeetingApp::Kind::None || !cls) return std::nullopt;
  if (scan.kind == DetectedMeetingApp::Kind::Native) return MeetingCaptureTarget{*cls, scan.name + " ウィンドウ"};
  std::optional<std::string> service;
  if (auto windows = services.windows ? services.windows() : std::nullopt) {
    service = browser_meeting(scan.name, *windows, services.own_pid);
  }
  if (!service && mic_in_use && mic_in_use() == 1) service = "Web会議";
  if (!service) return std::nullopt;
  return MeetingCaptureTarget{*cls, *service + "（" + scan.name + "）"};
}

const std::vector<std::string>& known_targets() {
  static const std::vector<std::string> targets = {"Zoom",   "Webex",  "Microsoft Teams", "Web会議", "Chrome",
                                                   "Edge",   "Arc",    "Safari",          "Brave",   "Firefox"};
  return targets;
}

}  // namespace quil::detection
