#include "detection/module.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <expected>
#include <functional>
#include <optional>

#include "audio/auto_stop_watchdog.hpp"
#include "audio/capture_manager.hpp"
#include "audio/convert.hpp"
#include "audio/playback.hpp"
#include "audio/recording.hpp"
#include "audio/system_capture.hpp"
#include "audio/vad_orchestrator.hpp"
#include "audio/virtual_mic.hpp"
#include "calendar/commands.hpp"
#include "calendar/optout.hpp"
#include "calendar/people.hpp"
#include "calendar/system_calendar.hpp"
#include "db/db.hpp"
#include "db/preference_accessors.hpp"
#include "detection/auto_recorded.hpp"
#include "detection/calendar_autorecord.hpp"
#include "detection/commands.hpp"
#include "detection/monitor.hpp"
#include "detection/notify.hpp"
#include "detection/service.hpp"
#include "preferences/preferences.hpp"
#include "recordings/folders.hpp"
#include "screen_recorder/cloud_delete.hpp"
#include "screen_recorder/commands.hpp"
#include "screen_recorder/gst_media.hpp"
#include "screen_recorder/gst_recorder.hpp"
#include "screen_recorder/local_videos.hpp"
#include "screen_recorder/module.hpp"
#include "screen_recorder/orphan_video.hpp"
#include "screen_recorder/recording_start.hpp"
#include "screen_recorder/video_cloud.hpp"
#include "screen_recorder/video_cloud_upkeep.hpp"
#include "util/log.hpp"

namespace quil::detection {
namespace {

using module::StepResult;

// The screen-recording preferences as they stand; nullopt when unreadable.
std::optional<screen_recorder::ScreenRecordChoice> read_screen_record_choice(db::DbState* db) {
  if (db == nullptr) return std::nullopt;
  auto held = db->lock();
  if (!held) return std::nullopt;
  auto prefs = preferences::load_preferences(**held);
  if (!prefs) return std::nullopt;
  return screen_recorder::ScreenRecordChoice{prefs->screen_record_enabled, prefs->screen_record_mode};
}
// Milliseconds of meeting audio recorded so far; 0 when none records.
int64_t audio_elapsed_ms(module::StartupContext& app) {
  auto* capture = app.try_state<audio::CaptureManagerState>();
  if (capture == nullptr) return 0;
  auto held = capture->lock();
  if (!held) return 0;
  return static_cast<int64_t>((*held)->recorded_milliseconds().value_or(0));
}
// Whether the meeting capture still records this meeting.
bool current_recording_is(module::StartupContext& app, const std::string& meeting_id) {
  auto* capture = app.try_state<audio::CaptureManagerState>();
  if (capture == nullptr) return false;
  auto held = capture->lock();
  return held && (*held)->meeting_id() == meeting_id;
}
bool screen_text_enabled(db::DbState* db) {
  if (db == nullptr) return true;
  auto held = db->lock();
  if (!held) return true;
  auto prefs = preferences::load_preferences(**held);
  return !prefs || prefs->screen_text_capture_enabled;
}
// The screen recorder as recording starts and the page commands reach it.
screen_recorder::ScreenRecorderControl screen_recorder_control(module::StartupContext& app, std::shared_ptr<db::DbState> db,
                                                               const recordings::RecordingFolders& folders) {
  return {
      .is_recording = [] { return screen_recorder::scr_is_recording() == 1; },
      .permission_granted = [] { return screen_recorder::scr_check_permission() == 1; },
      .current_recording_is = [&app](const std::string& id) { return current_recording_is(app, id); },
      .start = [&app, db, folders](const std::string& id,
                                   const std::string& app_class) -> std::expected<std::string, std::string> {
        auto path = screen_recorder::start_screen_recording(folders, id, app_class, audio_elapsed_ms(app),
                                                            screen_text_enabled(db.get()));
        if (!path) return std::unexpected(path.error().text());
        return std::move(*path);
      }};
}
// Every recording that starts, however it was started, gets the screen
// recorder's start (screen recording or the notice why not) and is watched
// for the signs that its meeting is over (audio/auto_stop_watchdog.hpp).
// Every recording that stops has its screen video finished and joined with
// its audio, on the task runtime's long work.
StepResult listen_for_recording_starts(module::StartupContext& c) {
  module::StartupContext& app = c;
  c.manage_new<screen_recorder::ScreenRecorderInputs>(screen_recorder::ScreenRecorderInputs{
      .audio_elapsed_ms = [&app] { return audio_elapsed_ms(app); },
      .screen_text_enabled = [db = c.db()] { return screen_text_enabled(db.get()); }});
  c.listen("recording://started", [&app, db = c.db(), folders = c.folders()](const nlohmann::json& payload) {
    const screen_recorder::RecordingStartServices services{
        .events = app.events(),
        .read_choice = [&db] { return read_screen_record_choice(db.get()); },
        .capture_target = [&app]() -> std::optional<screen_recorder::ScreenCaptureTarget> {
          auto* hooks = app.try_state<audio::RecordingHooks>();
          std::function<int32_t()> mic = hooks != nullptr ? hooks->mic_in_use : std::function<int32_t()>();
          auto target = detection::meeting_capture_target(detection::MonitorServices{}, mic);
          if (!target) return std::nullopt;
          return screen_recorder::ScreenCaptureTarget{target->bundle_id, target->label};
        },
        .spawn = [&app](std::function<void()> task) { app.spawn_long(std::move(task)); },
        .recorder = screen_recorder_control(app, db, folders),
        .start_watchdog = [&app, &db](const std::string& meeting_id) {
          auto* capture = app.try_state<audio::CaptureManagerState>();
          auto* hooks = app.try_state<audio::RecordingHooks>();
          if (capture == nullptr || hooks == nullptr) return;
          const audio::RecordingScope scope{*capture, db.get(), app.try_state<audio::VadOrchestratorState>(), app.events(),
                                            *hooks, app.try_state<audio::AutoStopState>()};
          audio::start_watchdog(scope, meeting_id);
        }};
    screen_recorder::on_recording_started(services, payload);
    // A recording of a scheduled meeting, however it started, keeps the
    // watchers from recording that event again.
    detection::mark_active_event_if_any(db.get(), app.try_state<detection::AutoRecordedEventsState>());
  });
  c.listen("recording://stopped", [&app, db = c.db(), folders = c.folders()](const nlohmann::json& payload) {
    if (!payload.is_object() || !payload.contains("meeting_id") || !payload.contains("audio_path")) return;
    const std::string meeting_id = payload.value("meeting_id", std::string());
    const std::string audio_path = payload.value("audio_path", std::string());
    const auto* cloud = app.try_state<screen_recorder::VideoCloudServices>();
    app.spawn_long([db, folders, meeting_id, audio_path, cloud] {
      screen_recorder::maybe_stop_and_mux(
          {.folders = folders, .db = db.get(), .mux = screen_recorder::screen_video_muxer(), .recorder = screen_recorder::screen_recorder_stop()},
          meeting_id, audio_path);
      // A video that was just stored ("local") goes to the cloud.
      std::optional<std::string> status;
      if (auto held = db->lock()) status = screen_recorder::upload_status_of(**held, meeting_id);
      if (cloud != nullptr && status == screen_recorder::kUploadLocal) {
        screen_recorder::upload_video_bg(*cloud, meeting_id);
      }
    });
  });
  return {};
}
// The meeting-application monitor and the calendar auto-record poller,
// polling on the task runtime through the delayed tasks (quitting drops
// their next polls).
StepResult start_meeting_monitors(module::StartupContext& c) {
  module::StartupContext& app = c;
  const audio::RecordingScope recording{*app.try_state<audio::CaptureManagerState>(), c.db().get(),
                                        app.try_state<audio::VadOrchestratorState>(), app.events(),
                                        *app.try_state<audio::RecordingHooks>(), app.try_state<audio::AutoStopState>()};
  const detection::DetectionScope scope{recording, app.try_state<detection::AutoRecordedEventsState>(),
                                        app.try_state<audio::VirtualMicState>(), app.try_state<detection::Notifier>()};
  detection::MonitorServices monitor;
  monitor.own_pid = static_cast<uint32_t>(::getpid());
  auto timings = detection::WatcherTimings::from_env(monitor.grace);
  auto& watchers = app.manage_new<detection::MeetingWatchers>(
      scope, std::move(monitor), detection::PollerServices{.feed = detection::with_desktop_calendar(
                 detection::google_calendar_feed(c.db().get()), app.try_state<calendar::CalendarClientState>())},
      *app.try_state<audio::DelayedTasks>(), timings);
  watchers.start_app_monitor();
  watchers.spawn_calendar_autorecord();
  return {};
}

db::Result<void> create_detection_tables(db::Connection& conn) {
  if (auto done = detection::create_autorecord_events_table(conn); !done) {
    return module::tables_failed("failed to create calendar_autorecord_events table", done.error());
  }
  return {};
}

}  // namespace

module::Module descriptor() {
  return {.name = "detection",
          .tables = {"calendar_autorecord_events"},
          .create_tables = create_detection_tables,
          .commands = {register_commands},
          .steps = {{"recording-start listener", {"capture manager", "video cloud"}, listen_for_recording_starts},
                    {"meeting monitors", {"recording-start listener", "desktop calendar switch", "interrupted recordings", "tray"}, start_meeting_monitors, module::Phase::Last}},
          .settings = {"auto_record_calendar", "auto_record_meeting_apps", "autorecord_consent_seen", "meeting_detect_mode", "meeting_detect_excluded"}};
}

}  // namespace quil::detection
