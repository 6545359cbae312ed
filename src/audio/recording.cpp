#include "audio/recording.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "audit/audit.hpp"
#include "command/command.hpp"
#include "command/events.hpp"
#include "meetings/meeting_failures.hpp"
#include "meetings/meetings.hpp"
#include "pal/services.hpp"
#include "preferences/preferences.hpp"
#include "util/guarded.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace quil::audio {

namespace {

std::shared_ptr<spdlog::logger> recording_log() { return util::logger("quil::audio::recording"); }

std::string lock_text(const util::LockError& e) { return "Lock error: " + e.message(); }

void set_status(db::DbState* db, const std::string& meeting_id, std::string_view status,
                std::optional<uint64_t> duration, std::optional<std::string> path) {
  if (db == nullptr) return;
  auto held = db->lock();
  if (!held) return;
  std::optional<int64_t> seconds;
  if (duration) seconds = static_cast<int64_t>(*duration);
  (void)meetings::update_meeting_status(**held, meeting_id, status, seconds, std::move(path));
}

// Takes back a capture that must not run: its meeting row could not be
// written. The files it leaves behind belong to no meeting and go too.
void abandon(CaptureManager& manager) {
  auto stopped = manager.stop_recording();
  manager.reset();
  if (!stopped) return;
  std::error_code ec;
  std::filesystem::remove(stopped->audio_path, ec);
  std::filesystem::remove(manager.recordings_dir() / (stopped->meeting_id + ".spkdom.json"), ec);
}

// Starts a capture and writes its row and audit record; the capture lock
// is held by the caller.
// The user's 「パソコンの音声も録音する」 switch; on when it cannot be read, as
// the computer's sound was always recorded before the switch existed.
bool system_audio_wanted(db::DbState* db) {
  if (db == nullptr) return true;
  auto held = db->lock();
  if (!held) return true;
  auto prefs = preferences::load_preferences(**held);
  if (!prefs) {
    recording_log()->warn("start: preferences unreadable ({}); recording the computer's sound", prefs.error().text());
    return true;
  }
  return prefs->system_audio_enabled;
}

std::expected<std::string, std::string> start_locked(RecordingScope& scope, CaptureManager& manager,
                                                     const RecordingStart& start) {
  const std::optional<std::string>& target_app = start.target_app;
  std::expected<std::string, std::string> id;
  if (start.armed && scope.orchestrator != nullptr) {
    // The orchestrator is managed state, living until exit.
    std::shared_ptr<VadOrchestratorState> orchestrator(scope.orchestrator, [](VadOrchestratorState*) {});
    id = manager.start_armed_recording(target_app, std::move(orchestrator), system_audio_wanted(scope.db));
  } else {
    id = manager.start_recording(target_app, system_audio_wanted(scope.db));
  }
  if (!id) return std::unexpected(id.error());
  if (scope.db == nullptr) {
    abandon(manager);
    return std::unexpected("DbState not managed");
  }
  auto held = scope.db->lock();
  if (!held) {
    abandon(manager);
    return std::unexpected("DB lock error: " + held.error().message());
  }
  db::Connection& conn = **held;
  meetings::Meeting meeting{.id = *id,
                            .title = start.title ? start.title : target_app,
                            .date = util::now_rfc3339(),
                            .status = "recording",
                            .participants = start.participants};
  if (auto inserted = meetings::insert_meeting(conn, meeting); !inserted) {
    abandon(manager);
    return std::unexpected("Failed to insert meeting: " + inserted.error().message());
  }
  std::optional<std::string> details;
  if (target_app) details = nlohmann::json{{"target_app", *target_app}}.dump();
  if (auto logged = audit::log_audit(conn, "", audit::AuditAction::RecordingStarted, "meeting", *id, details);
      !logged) {
    recording_log()->warn("audit log failed for recording start: {}", logged.error());
  }
  return id;
}

void announce_start(RecordingScope& scope, const std::string& meeting_id) {
  if (scope.hooks.update_tray) scope.hooks.spawn([tray = scope.hooks.update_tray] { tray(true); });
  scope.events.emit("recording://started", meeting_id);
}

// Stops and resets the manager; the capture lock is held by the caller. A
// failed save marks the meeting "error" (the spools stay) and still resets,
// so the user can record again.
std::expected<CaptureResult, std::string> stop_locked(RecordingScope& scope, CaptureManager& manager) {
  const std::optional<std::string> meeting_id = manager.meeting_id();
  auto result = manager.stop_recording();
  if (!result) {
    if (meeting_id && manager.state().kind == CaptureState::Kind::Processing) {
      recording_log()->error("recording {} could not be saved: {}", *meeting_id, result.error());
      set_status(scope.db, *meeting_id, "error", std::nullopt, std::nullopt);
      manager.reset();
    }
    return result;
  }
  manager.reset();
  return result;
}

util::Guarded<std::set<std::string, std::less<>>>& automatic_recording_ids() {
  static util::Guarded<std::set<std::string, std::less<>>> ids;
  return ids;
}

}  // namespace

void note_automatic_start(std::string_view meeting_id) {
  if (auto held = automatic_recording_ids().lock()) (*held)->emplace(meeting_id);
}

bool started_automatically(std::string_view meeting_id) {
  auto held = automatic_recording_ids().lock();
  return held && (*held)->contains(meeting_id);
}

void forget_automatic_start(std::string_view meeting_id) {
  auto held = automatic_recording_ids().lock();
  if (!held) return;
  if (auto it = (*held)->find(meeting_id); it != (*held)->end()) (*held)->erase(it);
}

void RecordingHooks::run_after_default(std::chrono::seconds delay, Task task) {
  static DelayedTasks tasks([](DelayedTasks::Task due) { due(); });
  tasks.after(delay, std::move(task));
}

std::expected<std::string, std::string> start_recording(RecordingScope& scope, std::optional<std::string> target_app) {
  return start_recording(scope, RecordingStart{.target_app = std::move(target_app)});
}

std::expected<std::string, std::string> start_recording(RecordingScope& scope, const RecordingStart& start) {
  std::string id;
  {
    auto held = scope.capture.lock();
    if (!held) return std::unexpected(lock_text(held.error()));
    auto started = start_locked(scope, **held, start);
    if (!started) return started;
    id = std::move(*started);
    // Noted before the capture lock goes, so no stop can come first.
    if (start.automatic) note_automatic_start(id);
  }
  announce_start(scope, id);
  return id;
}

std::expected<CaptureResult, std::string> stop_recording(RecordingScope& scope) {
  std::expected<CaptureResult, std::string> result;
  {
    auto held = scope.capture.lock();
    if (!held) return std::unexpected(lock_text(held.error()));
    result = stop_locked(scope, **held);
  }
  if (result) post_stop_cleanup(scope, *result);
  return result;
}

std::expected<std::optional<CaptureResult>, CommandError> toggle_recording(RecordingScope& scope) {
  std::expected<CaptureResult, std::string> stopped;
  std::string started;
  {
    auto held = scope.capture.lock();
    if (!held) return std::unexpected(lock_text(held.error()));
    CaptureManager& manager = **held;
    switch (manager.state().kind) {
      case CaptureState::Kind::Recording:
        stopped = stop_locked(scope, manager);
        if (!stopped) return std::unexpected(stopped.error());
        break;
      case CaptureState::Kind::Processing:
        return std::unexpected(CommandError{ErrorKind::Busy, "Recording is currently being processed"});
      case CaptureState::Kind::Done:
        manager.reset();
        [[fallthrough]];
      case CaptureState::Kind::Idle: {
        auto id = start_locked(scope, manager, RecordingStart{});
        if (!id) return std::unexpected(id.error());
        started = std::move(*id);
        break;
      }
    }
  }
  if (started.empty()) {
    post_stop_cleanup(scope, *stopped);
    return std::optional<CaptureResult>(*stopped);
  }
  announce_start(scope, started);
  recording_log()->info("toggle_recording: started (meeting_id={})", started);
  return std::optional<CaptureResult>();
}

std::expected<CaptureState, std::string> get_capture_state(CaptureManagerState& capture) {
  auto held = capture.lock();
  if (!held) return std::unexpected(lock_text(held.error()));
  return (*held)->state();
}

void post_stop_cleanup(RecordingScope& scope, const CaptureResult& result) {
  clear_pending_on_stop(scope.auto_stop);
  if (scope.db != nullptr) {
    if (auto held = scope.db->lock()) {
      (void)meetings::update_meeting_status(**held, result.meeting_id, "processing",
                                      static_cast<int64_t>(result.duration_sec), result.audio_path);
      const std::string details = nlohmann::json{{"duration_sec", result.duration_sec}}.dump();
      if (auto logged = audit::log_audit(**held, "", audit::AuditAction::RecordingStopped, "meeting",
                                            result.meeting_id, details);
          !logged) {
        recording_log()->warn("post_stop: audit log failed: {}", logged.error());
      }
    }
  }
  if (scope.orchestrator != nullptr) {
    if (auto held = scope.orchestrator->lock()) (*held)->force_idle();
  }
  if (scope.hooks.update_tray) scope.hooks.spawn([tray = scope.hooks.update_tray] { tray(false); });
  scope.events.emit("recording://stopped", nlohmann::json::parse(result.to_json().dump()));
  recording_log()->info("recording stopped (meeting_id={}, duration={}s)", result.meeting_id, result.duration_sec);
  spawn_pipeline(scope.db, scope.hooks, result.meeting_id, result.audio_path, result.duration_sec);
}

void spawn_pipeline(db::DbState* db, const RecordingHooks& hooks, const std::string& meeting_id,
                    const std::string& audio_path, uint64_t duration_sec) {
  if (duration_sec < kMinPipelineSeconds) {
    recording_log()->info("spawn_pipeline: meeting {} is only {}s (< {}s) — skipping ASR, marking error", meeting_id,
                duration_sec, kMinPipelineSeconds);
    if (db == nullptr) return;
    auto held = db->lock();
    if (!held) return;
    (void)meetings::update_meeting_status(**held, meeting_id, "error", static_cast<int64_t>(duration_sec), audio_path);
    meetings::record_failure(**held, meeting_id, meetings::kStageProcessing, kTooShortCode, kTooShortMessage);
    return;
  }
  if (!hooks.process_recording) {
    // Kept "processing": the start-up recovery hands it on once a pipeline exists.
    recording_log()->info("pipeline not available: meeting {} stays processing with {}", meeting_id, audio_path);
    return;
  }
  recording_log()->info("spawning pipeline: meeting_id={}, audio_path={}", meeting_id, audio_path);
  hooks.spawn([run = hooks.process_recording, meeting_id, audio_path, duration_sec] {
    if (auto done = run(meeting_id, audio_path, duration_sec); !done) {
      recording_log()->error("Pipeline auto-trigger failed for meeting {}: {}", meeting_id, done.error());
    }
  });
}

std::expected<void, std::string> actually_stop_recording(RecordingScope& scope) {
  std::expected<CaptureResult, std::string> result;
  {
    auto held = scope.capture.lock();
    if (!held) return std::unexpected("capture lock: " + held.error().message());
    if ((*held)->state().kind != CaptureState::Kind::Recording) {
      recording_log()->debug("auto_stop: already stopped, skipping");
      return {};
    }
    result = stop_locked(scope, **held);
  }
  if (!result) return std::unexpected(result.error());
  post_stop_cleanup(scope, *result);
  return {};
}

namespace {

bool reason_enabled(const AutoStopReason& reason, const preferences::UserPreferences& prefs) {
  switch (reason.kind) {
    case AutoStopReason::Kind::MeetingAppExit:
    case AutoStopReason::Kind::MeetingMicReleased: return prefs.auto_stop_on_meeting_app_exit;
    case AutoStopReason::Kind::Silence: return prefs.auto_stop_on_silence && prefs.auto_record_silence_timeout_sec > 0;
    case AutoStopReason::Kind::CalendarEnded: return prefs.auto_stop_on_calendar_end;
  }
  return false;
}

// The countdown of one request: stops the recording when it runs out while
// the request is still the pending one and was not cancelled.
void run_countdown(RecordingScope scope, std::shared_ptr<std::atomic<bool>> cancelled, std::string request_id,
                   AutoStopReason reason) {
  bool live = false;
  if (auto held = scope.auto_stop->lock(); held && !cancelled->load() && **held && (**held)->request_id == request_id) {
    (**held).reset();
    live = true;
  }
  if (!live) {
    recording_log()->debug("auto_stop: stop aborted (cancelled or superseded) — request_id={}", request_id);
    return;
  }
  recording_log()->info("auto_stop: countdown elapsed — stopping (reason={} request_id={})", reason.kind_name(), request_id);
  scope.events.emit("auto-stop://triggered", nlohmann::json::parse(reason.to_json().dump()));
  if (auto stopped = actually_stop_recording(scope); !stopped) {
    recording_log()->warn("auto_stop: stop_recording failed: {}", stopped.error());
  }
}

// Takes the pending stop out, setting its cancel flag; nullopt when none.
std::expected<std::optional<PendingStop>, std::string> take_pending(RecordingScope& scope) {
  if (scope.auto_stop == nullptr) return std::unexpected("AutoStopState not managed");
  auto held = scope.auto_stop->lock();
  if (!held) return std::unexpected("pending lock: " + held.error().message());
  std::optional<PendingStop> pending = std::move(**held);
  (**held).reset();
  if (pending) pending->cancelled->store(true);
  return pending;
}

}  // namespace

std::expected<bool, std::string> request_auto_stop(RecordingScope& scope, const AutoStopReason& reason,
                                                   uint32_t countdown_sec) {
  if (scope.auto_stop == nullptr) return std::unexpected("AutoStopState not managed");
  if (auto held = scope.auto_stop->lock(); held && **held) {
    recording_log()->debug("auto_stop: ignoring {} — request already pending", reason.kind_name());
    return false;
  }
  {
    auto held = scope.capture.lock();
    if (!held) return std::unexpected("capture lock: " + held.error().message());
    if ((*held)->state().kind != CaptureState::Kind::Recording) {
      recording_log()->debug("auto_stop: ignoring {} — not currently recording", reason.kind_name());
      return false;
    }
  }
  if (scope.db == nullptr) return std::unexpected("DbState not managed");
  std::expected<preferences::UserPreferences, CommandError> prefs = std::unexpected(CommandError());
  {
    auto held = scope.db->lock();
    if (!held) return std::unexpected("db lock: " + held.error().message());
    prefs = preferences::load_preferences(**held);
  }
  if (!prefs) return std::unexpected(prefs.error().text());
  if (!reason_enabled(reason, *prefs)) {
    recording_log()->debug("auto_stop: trigger {} disabled in user prefs", reason.kind_name());
    return false;
  }
  PendingStop pending{util::new_uuid_v4(), reason, std::chrono::steady_clock::now(),
                      std::make_shared<std::atomic<bool>>(false), countdown_sec};
  {
    auto held = scope.auto_stop->lock();
    if (!held) return std::unexpected("pending lock: " + held.error().message());
    **held = pending;
  }
  nlohmann::ordered_json payload{{"reason", reason.to_json()},
                                 {"message", reason.describe()},
                                 {"countdown_sec", countdown_sec},
                                 {"request_id", pending.request_id},
                                 {"requested_at", util::now_rfc3339()}};
  scope.events.emit("auto-stop://pending", nlohmann::json::parse(payload.dump()));
  recording_log()->info("auto_stop: pending — reason={} countdown={}s request_id={}", reason.kind_name(), countdown_sec,
              pending.request_id);
  scope.hooks.after(std::chrono::seconds(countdown_sec), [scope, cancelled = pending.cancelled,
                                                         id = pending.request_id, reason] {
    run_countdown(scope, cancelled, id, reason);
  });
  return true;
}

std::expected<void, std::string> confirm_auto_stop_now(RecordingScope& scope) {
  auto pending = take_pending(scope);
  if (!pending) return std::unexpected(pending.error());
  if (!*pending) return {};
  recording_log()->info("auto_stop: confirm_now — request_id={}", (*pending)->request_id);
  scope.events.emit("auto-stop://triggered", nlohmann::json::parse((*pending)->reason.to_json().dump()));
  return actually_stop_recording(scope);
}

std::expected<void, std::string> cancel_auto_stop(RecordingScope& scope) {
  auto pending = take_pending(scope);
  if (!pending) return std::unexpected(pending.error());
  if (!*pending) return {};
  recording_log()->info("auto_stop: cancelled — request_id={}", (*pending)->request_id);
  if ((*pending)->reason.kind == AutoStopReason::Kind::Silence) {
    if (scope.orchestrator != nullptr) {
      if (auto held = scope.orchestrator->lock()) (*held)->cancel_countdown();
    }
    if (auto held = scope.capture.lock()) (*held)->reset_silent_seconds();
  }
  scope.events.emit("auto-stop://cancelled", nlohmann::json::parse((*pending)->reason.to_json().dump()));
  return {};
}

void update_tray(pal::TrayIcon* tray, bool recording) {
  const auto tray_log = util::logger("quil::audio::recording");
  if (tray == nullptr) {
    tray_log->error("update_tray: tray '{}' not found", "quil-tray");
    return;
  }
  if (auto set = tray->set_status(recording, recording ? kTrayRecordingTooltip : kTrayIdleTooltip); !set) {
    tray_log->error("update_tray: set_icon failed (recording={}): {}", recording, set.error().message());
    return;
  }
  // The recording mark keeps its colours; the application mark follows the panel's.
  const int size = recording ? 22 : 128;
  tray_log->info("update_tray: icon set (recording={}, {}x{}, template={})", recording, size, size, !recording);
}

bool flush_recording_for_shutdown(CaptureManagerState* capture, db::DbState* db) {
  if (capture == nullptr || db == nullptr) return false;
  std::expected<CaptureResult, std::string> result;
  {
    auto held = capture->lock();
    if (!held) {
      recording_log()->error("shutdown flush: CaptureManager lock error: {}", held.error().message());
      return false;
    }
    if ((*held)->state().kind != CaptureState::Kind::Recording) return false;
    result = (*held)->stop_recording();
    if (!result) {
      recording_log()->error("shutdown flush: stop_recording failed: {}", result.error());
      return false;
    }
    (*held)->reset();
  }
  set_status(db, result->meeting_id, "processing", result->duration_sec, result->audio_path);
  recording_log()->info("shutdown flush: saved recording {} ({}s) to disk; pipeline will resume on next launch",
              result->meeting_id, result->duration_sec);
  return true;
}

namespace {

struct ScopeFromCall {
  RecordingHooks fallback;
  std::optional<RecordingScope> scope;
  explicit ScopeFromCall(CallContext& c) {
    const RecordingHooks* hooks = c.try_state<RecordingHooks>();
    scope.emplace(RecordingScope{c.state<CaptureManagerState>(), c.try_state<db::DbState>(),
                                 c.try_state<VadOrchestratorState>(), c.events(), hooks ? *hooks : fallback,
                                 c.try_state<AutoStopState>()});
  }
};

}  // namespace

void register_recording_commands(CommandTable& table) {
  // A stop joins the capture threads and writes the WAV: on the task
  // runtime, answered in call order with the other store writers.
  constexpr Touches kRecording = kStore | kFiles | kAudit;
  table.at_once("start_recording", kRecording, [](CallContext& c) -> CommandResult {
    auto target = c.arg<std::optional<std::string>>("targetApp");
    ScopeFromCall s(c);
    auto id = start_recording(*s.scope, std::move(target));
    if (!id) return std::unexpected(id.error());
    return OrderedJson(*id);
  });
  table.at_once("stop_recording", kRecording, [](CallContext& c) -> CommandResult {
    ScopeFromCall s(c);
    auto result = stop_recording(*s.scope);
    if (!result) return std::unexpected(result.error());
    return result->to_json();
  });
  table.at_once("toggle_recording", kRecording, [](CallContext& c) -> CommandResult {
    // What a command needs that this program does not hold, as the
    // dispatcher answers a state not managed, with the code the pages say
    // "not in this environment" by.
    if (c.try_state<CaptureManagerState>() == nullptr) {
      return std::unexpected(CommandError{ErrorKind::NotConfigured, "CaptureManagerState not managed", "unavailable"});
    }
    if (c.try_state<db::DbState>() == nullptr) {
      return std::unexpected(CommandError{ErrorKind::NotConfigured, "DbState not managed", "unavailable"});
    }
    ScopeFromCall s(c);
    auto result = toggle_recording(*s.scope);
    if (!result) return std::unexpected(result.error());
    if (!*result) return OrderedJson(nullptr);
    return (*result)->to_json();
  });
  for (const char* name : {"confirm_auto_stop_now", "cancel_auto_stop"}) {
    const bool confirm = std::string_view(name) == "confirm_auto_stop_now";
    table.at_once(name, kRecording, [confirm](CallContext& c) -> CommandResult {
      c.state<AutoStopState>();
      ScopeFromCall s(c);
      auto done = confirm ? confirm_auto_stop_now(*s.scope) : cancel_auto_stop(*s.scope);
      if (!done) return std::unexpected(done.error());
      return OrderedJson(nullptr);
    });
  }
  table.at_once("get_capture_state", kNothing, [](CallContext& c) -> CommandResult {
    auto state = get_capture_state(c.state<CaptureManagerState>());
    if (!state) return std::unexpected(state.error());
    return state->to_json();
  });
}

}  // namespace quil::audio
