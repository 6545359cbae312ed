// A meeting recording as the rest of the application drives it: the page
// commands that start, stop, toggle and read it, the meeting row and audit
// records around a start and a stop, the recording events, the hand-off of
// a saved recording to the post-recording pipeline, the flush at quit and
// the recovery at the next start.
//
// Commands (registered by register_recording_commands):
//   start_recording   {targetApp?} -> the new meeting id
//   stop_recording                 -> {"meeting_id","duration_sec","audio_path"}
//   toggle_recording               -> the stop's result, or null after a start
//   get_capture_state              -> {"state":"Idle"|"Recording"|"Processing"|"Done",...}
// Events: "recording://started" (the meeting id), "recording://stopped"
// (the stop's result).
//
// Lock order: the capture manager, then the store, then the orchestrator;
// every lock is released before an event is emitted or a task is spawned.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "audio/auto_stop.hpp"
#include "audio/capture_manager.hpp"
#include "audio/vad_orchestrator.hpp"
#include "db/db.hpp"
#include "util/error_kind.hpp"

namespace quil {
class CommandTable;
class EventSink;
}  // namespace quil

namespace quil::pal {
class NotificationSender;
class TrayIcon;
}  // namespace quil::pal

namespace quil::audio {

// Recordings shorter than this are not worth transcribing: the meeting is
// marked "error" instead, with the failure kTooShortCode / kTooShortMessage
// recorded beside its title (meetings/meeting_failures.hpp).
inline constexpr uint64_t kMinPipelineSeconds = 8;
inline constexpr const char* kTooShortCode = "too_short_recording";
inline constexpr const char* kTooShortMessage = "録音が短すぎます";

// Where a recording's follow-up hands its work. One per application
// (managed state); start-up fills it.
struct RecordingHooks {
  using Task = std::function<void()>;
  // Runs a task in the background without waiting for it. The default runs
  // it at once, on the caller's thread.
  std::function<void(Task)> spawn = [](Task task) { task(); };
  // The post-recording pipeline for one saved recording (meeting id, WAV
  // path, whole seconds). Empty while the application has no pipeline: the
  // recording is then kept and its meeting stays "processing", so a later
  // start resumes it.
  std::function<std::expected<void, std::string>(const std::string&, const std::string&, uint64_t)> process_recording;
  // Shows the tray's recording (true) or idle look; empty without a tray.
  std::function<void(bool)> update_tray;
  // Runs a task once a delay has passed (an automatic stop's countdown, the
  // watchdog's ticks) without waiting for it. The default waits on a
  // process-wide DelayedTasks thread and runs the task there.
  std::function<void(std::chrono::seconds, Task)> after = run_after_default;
  // Whether another process records from a microphone: 1 yes, 0 no, any
  // other answer when that cannot be told.
  std::function<int32_t()> mic_in_use = sac_other_process_using_mic_input;

  static void run_after_default(std::chrono::seconds delay, Task task);
};

// What the recording commands work on; db and orchestrator may be absent.
struct RecordingScope {
  CaptureManagerState& capture;
  db::DbState* db;
  VadOrchestratorState* orchestrator;
  EventSink& events;
  const RecordingHooks& hooks;
  AutoStopState* auto_stop = nullptr;
};

// Starts a recording and writes its meeting row ("recording", the target
// application as title) and RecordingStarted audit record, then emits
// "recording://started". Errors: "Lock error: {}", the capture manager's
// texts, "DB lock error: {}", "Failed to insert meeting: {}". When the row
// cannot be written the capture is stopped and forgotten again, so no
// recording runs without a meeting.
std::expected<std::string, std::string> start_recording(RecordingScope& scope, std::optional<std::string> target_app);

// What a start asks for besides the capture, for the starts that know more
// of the meeting (a detected meeting application, a calendar event).
struct RecordingStart {
  std::optional<std::string> target_app;    // the capture's source application
  std::optional<std::string> title;         // the meeting row's title; target_app when absent
  std::optional<std::string> participants;  // the meeting row's participants
  // Armed on voice activity through the scope's orchestrator; a plain
  // recording when the scope has none.
  bool armed = false;
  // Started by the program (a detected meeting, a calendar event), not by
  // the user: noted for this run (started_automatically).
  bool automatic = false;
};
// start_recording with those: the same row (with title and participants),
// audit record, roll-back and errors, under the capture lock throughout,
// so a start racing another start never makes a second recording.
std::expected<std::string, std::string> start_recording(RecordingScope& scope, const RecordingStart& start);

// The recordings an automatic start made in this run. One that captured
// nothing is dropped after its stop instead of being kept as a failed
// meeting, since the user never asked for it. Thread-safe.
void note_automatic_start(std::string_view meeting_id);
bool started_automatically(std::string_view meeting_id);
void forget_automatic_start(std::string_view meeting_id);

// Stops the recording, saves it and runs post_stop_cleanup. Errors: "Lock
// error: {}", "No recording in progress", or the save's text; a save that
// fails marks the meeting "error", keeps the recording's spool files (the
// next start's recovery rebuilds the recording from them) and lets a new
// recording start.
std::expected<CaptureResult, std::string> stop_recording(RecordingScope& scope);

// Stops a running recording (its result) or starts one as start_recording
// does without a title (nullopt). Refuses with "Recording is currently
// being processed" (kind Busy) while a stop is saving.
std::expected<std::optional<CaptureResult>, CommandError> toggle_recording(RecordingScope& scope);

// The stop of an automatic stop: succeeds at once when nothing records.
// Errors: "capture lock: {}" or the save's text.
std::expected<void, std::string> actually_stop_recording(RecordingScope& scope);

// Asks for an automatic stop after countdown_sec (see audio/auto_stop.hpp).
// False when ignored: nothing records, a stop is pending already, or the
// user's preferences turn this reason off. Errors: "AutoStopState not
// managed", "DbState not managed", "capture lock: {}", "db lock: {}", "pending
// lock: {}", or the preferences' load error.
std::expected<bool, std::string> request_auto_stop(RecordingScope& scope, const AutoStopReason& reason,
                                                   uint32_t countdown_sec);
// Stops now for the pending request (null when none): "auto-stop://triggered"
// then the stop; its error is the answer. "pending lock: {}".
std::expected<void, std::string> confirm_auto_stop_now(RecordingScope& scope);
// Drops the pending request and emits "auto-stop://cancelled"; a silence
// request also restarts both silence counts. "pending lock: {}".
std::expected<void, std::string> cancel_auto_stop(RecordingScope& scope);

// A copy of the capture state; "Lock error: {}".
std::expected<CaptureState, std::string> get_capture_state(CaptureManagerState& capture);

// The follow-up of a saved recording: meeting "processing" with its duration
// and path, RecordingStopped audit record, orchestrator idle, tray idle,
// "recording://stopped", then spawn_pipeline.
void post_stop_cleanup(RecordingScope& scope, const CaptureResult& result);

// Hands a saved recording on: under kMinPipelineSeconds the meeting becomes
// "error" with the too-short failure recorded; otherwise the pipeline runs in the
// background (hooks.process_recording). Takes the store lock itself, so the
// caller must not hold it.
void spawn_pipeline(db::DbState* db, const RecordingHooks& hooks, const std::string& meeting_id,
                    const std::string& audio_path, uint64_t duration_sec);

// At quit: saves a running recording and leaves its meeting "processing"
// for the next start. No event, audit record or pipeline. True when a
// recording was saved.
bool flush_recording_for_shutdown(CaptureManagerState* capture, db::DbState* db);

// At start-up, before any recording can start. Meetings still "recording"
// (the program ended without a stop) become "interrupted"; their audio is
// rebuilt from the spool files the capture left when no WAV exists, and
// the user is told that the audio was kept only when there is some.
// Meetings whose save failed ("error", no audio, spools kept) get their
// recording rebuilt from the spools, become "processing" and go to
// spawn_pipeline. When at least one interrupted recording was found,
// meetings left "processing" with an existing audio file are handed to
// spawn_pipeline again. Errors are logged. Takes
// the store lock itself and does not hold it while handing on.
void recover_interrupted_recordings(db::DbState& db, pal::NotificationSender* notifications,
                                    const std::filesystem::path& recordings_dir, const RecordingHooks& hooks);

// The tray's tooltips: while recording, and idle.
inline constexpr std::string_view kTrayRecordingTooltip = "Quil — 録音中";
inline constexpr std::string_view kTrayIdleTooltip = "Quil — 待機中";

// Gives the tray its recording look (kTrayRecordingTooltip) or its idle
// one (kTrayIdleTooltip); a missing tray or a refusal is logged.
void update_tray(pal::TrayIcon* tray, bool recording);

void register_recording_commands(CommandTable& table);

}  // namespace quil::audio
