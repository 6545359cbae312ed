#include "pipeline/entry.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include "db/protected_text.hpp"
#include "meetings/notes_store.hpp"
#include "meetings/meeting_fields.hpp"
#include "meetings/meetings.hpp"
#include "meetings/segment_rows.hpp"
#include "pipeline/context_loaders.hpp"
#include "pipeline/failures.hpp"
#include "pipeline/guard.hpp"
#include "pipeline/post_processor.hpp"
#include "preferences/preferences.hpp"
#include "recordings/folders.hpp"
#include "util/log.hpp"
#include "util/white_space.hpp"

namespace quil::pipeline {
namespace {

auto entry_log() { return util::logger("quil::pipeline"); }

std::unexpected<std::string> entry_error(std::string text) { return std::unexpected(std::move(text)); }
std::unexpected<CommandError> entry_error(ErrorKind kind, std::string text) {
  return std::unexpected(CommandError{kind, std::move(text)});
}

std::expected<void, std::string> require_data_dir(const PipelineRuntime& runtime) {
  if (runtime.data_dir.empty()) return entry_error("Failed to resolve app data dir: no application data folder");
  return {};
}

// A recording may only be read from the recordings folders, and only when
// it has no second name: the file goes to the speech services.
std::expected<void, CommandError> check_recording_path(const PipelineRuntime& runtime, const std::string& path) {
  if (auto inside = recordings::check_readable(recordings::RecordingFolders(runtime.data_dir), path); !inside) {
    return entry_error(ErrorKind::NotPermitted, "Audio file refused: " + inside.error());
  }
  return {};
}

// The end of a run that returned an error: logged, and the meeting "error"
// through a fresh connection (a failure of that write is ignored).
void finish_run(const PipelineRuntime& runtime, const std::string& meeting_id,
                const std::expected<void, CommandError>& outcome) {
  if (outcome) return;
  entry_log()->error("Pipeline failed for meeting {}: {}", meeting_id, outcome.error().text());
  if (auto conn = runtime.open_store()) {
    record_failure(*conn, meeting_id, kStageProcessing, "pipeline_error", outcome.error().text(), outcome.error().kind);
    (void)meetings::update_meeting_status(*conn, meeting_id, "error", std::nullopt, std::nullopt);
  }
  // The run's last word, after the status: pages waiting on the run learn
  // that it ended and read the meeting again.
  runtime.emit_failure(meeting_id, "pipeline_error", outcome.error());
}

// The meeting's stored audio path (none when NULL); "Meeting not found: {}"
// for an unknown id.
std::expected<std::optional<std::string>, CommandError> stored_audio_path(db::Connection& conn,
                                                                         const std::string& meeting_id) {
  return meetings::meeting_audio_path_of(conn, meeting_id);
}

using RetryRow = meetings::MeetingRetryFields;

std::expected<RetryRow, CommandError> read_retry_row(db::DbState& db, const std::string& meeting_id) {
  auto held = db.lock();
  if (!held) return entry_error("DB lock: " + held.error().message());
  return meetings::meeting_retry_fields_of(**held, meeting_id);
}

std::expected<void, CommandError> check_retry(const PipelineRuntime& runtime, db::DbState& db,
                                              const std::string& meeting_id, RetryRow& row) {
  auto read = read_retry_row(db, meeting_id);
  if (!read) return std::unexpected(read.error());
  row = std::move(*read);
  if (row.status != "processing" && row.status != "error" && row.status != "interrupted") {
    return entry_error(ErrorKind::InvalidInput, fmt::format("Meeting status is '{}', not retriable", row.status));
  }
  if (!row.audio_path) return entry_error(ErrorKind::NotFound, "No audio file for this meeting");
  std::error_code ec;
  (void)std::filesystem::status(*row.audio_path, ec);
  if (ec) return entry_error(ErrorKind::NotFound, "Audio file no longer exists");
  return check_recording_path(runtime, *row.audio_path);
}

std::expected<void, std::string> set_processing(db::DbState& db, const std::string& meeting_id) {
  auto held = db.lock();
  if (!held) return entry_error("DB lock: " + held.error().message());
  return meetings::mark_meeting_processing(**held, meeting_id);
}

// Start-up works through the meetings without notes this many at a time,
// each worker taking the next meeting when it is done with one, so the
// notes services see a few requests at once and the long-work threads stay
// free for new recordings.
constexpr size_t kRegenerationsAtOnce = 2;

// The meetings of one start's notes pass and the one administrator notice
// they share.
struct RegenerationPass {
  explicit RegenerationPass(std::vector<std::string> ids) : ids(std::move(ids)) {}

  std::optional<std::string> take() {
    std::lock_guard lock(mutex);
    if (next == ids.size()) return std::nullopt;
    return ids[next++];
  }

  std::mutex mutex;
  std::vector<std::string> ids;
  size_t next = 0;
  std::shared_ptr<llm::AdminNoticeOnce> admin_notices = std::make_shared<llm::AdminNoticeOnce>();
};

// Regenerates the pass's next meeting, then hands the rest on as a new
// task, so a quit drops what has not started. A spawn that runs the task at
// once (the runtime's default) would nest one call per meeting; the nested
// call then only asks this loop to go on.
void regenerate_next(const std::shared_ptr<const PipelineRuntime>& runtime,
                     const std::shared_ptr<RegenerationPass>& pass) {
  thread_local bool inside = false;
  thread_local bool again = false;
  if (inside) {
    again = true;
    return;
  }
  inside = true;
  do {
    again = false;
    auto id = pass->take();
    if (!id) break;
    entry_log()->info("auto-regenerate notes: meeting_id={}", *id);
    if (auto done = regenerate_notes_sharing(*runtime, *id, pass->admin_notices); !done) {
      entry_log()->warn("auto-regenerate notes failed for {}: {}", *id, done.error().text());
    }
    runtime->spawn([runtime, pass] { regenerate_next(runtime, pass); });
  } while (again);
  inside = false;
}

}  // namespace

std::expected<void, CommandError> process_recording(const PipelineRuntime& runtime, const std::string& meeting_id,
                                                   const std::string& audio_path) {
  if (auto ok = require_data_dir(runtime); !ok) return ok;
  std::string path;
  {
    auto conn = runtime.open_store();
    if (!conn) return entry_error("DB init failed: " + conn.error());
    auto stored = stored_audio_path(*conn, meeting_id);
    if (!stored) return std::unexpected(stored.error());
    path = *stored && !(*stored)->empty() ? **stored : audio_path;
  }
  if (path.empty()) return entry_error(ErrorKind::NotFound, "No audio file for this meeting");
  if (auto ok = check_recording_path(runtime, path); !ok) return ok;
  auto run_with = std::make_shared<const PipelineRuntime>(runtime);
  runtime.spawn([run_with, meeting_id, path] {
    auto guard = try_acquire_pipeline(meeting_id);
    if (!guard) {
      entry_log()->warn("pipeline: meeting {} is already being processed — skipping duplicate", meeting_id);
      return;
    }
    finish_run(*run_with, meeting_id, PostProcessor(*run_with).process_meeting(meeting_id, path));
  });
  return {};
}

std::expected<void, CommandError> retry_meeting_processing(const PipelineRuntime& runtime, db::DbState& db,
                                                          const std::string& meeting_id) {
  bool idle = false;
  if (!pipeline_running().compare_exchange_strong(idle, true)) {
    return entry_error(ErrorKind::Busy, "Pipeline is already running");
  }
  auto refuse = [](CommandError error) {
    pipeline_running().store(false);
    return std::unexpected(std::move(error));
  };
  RetryRow row;
  if (auto ok = check_retry(runtime, db, meeting_id, row); !ok) return refuse(ok.error());
  // The run of this meeting that may still be going would race the retry
  // for the same rows.
  auto guard = try_acquire_pipeline(meeting_id);
  if (!guard) return refuse({ErrorKind::Busy, fmt::format("Meeting {} is already being processed", meeting_id)});
  if (auto ok = set_processing(db, meeting_id); !ok) return refuse(ok.error());
  entry_log()->info("retrying pipeline for meeting {}", meeting_id);
  if (auto ok = require_data_dir(runtime); !ok) return refuse(ok.error());
  auto run_with = std::make_shared<const PipelineRuntime>(runtime);
  auto held = std::make_shared<PipelineGuard>(std::move(*guard));
  runtime.spawn([run_with, held, meeting_id, path = *row.audio_path] {
    auto outcome = PostProcessor(*run_with).process_meeting(meeting_id, path);
    pipeline_running().store(false);
    finish_run(*run_with, meeting_id, outcome);
  });
  return {};
}

std::expected<void, CommandError> regenerate_notes(const PipelineRuntime& runtime, const std::string& meeting_id) {
  return regenerate_notes_sharing(runtime, meeting_id, nullptr);
}

std::expected<void, CommandError> regenerate_notes_sharing(const PipelineRuntime& runtime,
                                                          const std::string& meeting_id,
                                                          std::shared_ptr<llm::AdminNoticeOnce> admin_notices) {
  if (auto ok = require_data_dir(runtime); !ok) return ok;
  auto conn = runtime.open_store();
  if (!conn) return entry_error("DB init failed: " + conn.error());
  auto read = meetings::transcript_for_notes(*conn, meeting_id);
  if (!read) return std::unexpected(read.error());
  std::vector<meetings::TranscriptSegment> rows = std::move(*read);
  if (rows.empty()) return entry_error("No transcript segments found for this meeting");
  NotesRequest request{.meeting_id = meeting_id, .user_id = meeting_user_id(*conn, meeting_id),
                       .data_dir = runtime.data_dir, .context = {}, .admin_notices = std::move(admin_notices)};
  auto& in = request.context;
  in.transcript = transcript_text(rows);
  entry_log()->info("regenerate_notes: meeting={}, {} segments, {} chars", meeting_id, rows.size(), in.transcript.size());
  in.terms = load_dictionary(*conn, meeting_id);
  in.earlier_notes = load_previous_context(*conn, meeting_id);
  if (request.user_id != "local" && !request.user_id.empty()) in.profile = meetings::get_user_profile(*conn, request.user_id);
  in.duration_sec = meeting_duration(*conn, meeting_id);
  in.tag_candidates = load_allowed_tag_names(*conn);
  if (auto path = stored_audio_path(*conn, meeting_id); path && *path) {
    in.screen_text = runtime.services.screen_text_context(**path);
  }
  if (auto memo = meetings::get_meeting_user_notes(*conn, meeting_id);
      memo && *memo && !util::trim_white_space(**memo).empty()) {
    in.memo = **memo;
  }
  if (auto prefs = preferences::load_preferences(*conn)) in.output_language = prefs->notes_output_language;
  conn = std::unexpected(std::string());  // closed: no connection is held while the models work

  auto generated = runtime.services.generate_notes(request);
  if (!generated) {
    entry_log()->warn("regenerate_notes: all providers failed for {}: {}", meeting_id, generated.error().text());
    return std::unexpected(generated.error());
  }
  auto store = runtime.open_store();
  if (!store) return entry_error("DB init failed: " + store.error());
  log_numeric_hallucination_telemetry(runtime.services, fmt::format("regenerate_notes {}", meeting_id),
                                      generated->engine, generated->notes, in.transcript, in.memo,
                                      db::text_is_protected(*store));
  if (auto done = meetings::store_notes(*store, meeting_id, generated->notes, generated->engine); !done) {
    return entry_error("Failed to save notes: " + done.error());
  }
  clear_failure(*store, meeting_id);
  entry_log()->info("regenerate_notes: saved notes via {} for meeting {}", generated->engine, meeting_id);
  runtime.emit(kEventNotesReady, meeting_id);
  auto prefs = preferences::load_preferences(*store);
  if (!prefs || prefs->notify_notes_ready) runtime.notify_notes_ready(title_for_notification(*store, meeting_id));
  return {};
}

std::expected<void, CommandError> start_notes_regeneration(const PipelineRuntime& runtime, db::DbState& db,
                                                          const std::string& meeting_id) {
  if (auto ok = require_data_dir(runtime); !ok) return ok;
  {
    auto read = read_retry_row(db, meeting_id);
    if (!read) return std::unexpected(read.error());
    if (read->status != "ready") {
      return entry_error(ErrorKind::InvalidInput,
                         fmt::format("Meeting status is '{}', notes cannot be regenerated", read->status));
    }
  }
  auto guard = try_acquire_pipeline(meeting_id);
  if (!guard) return entry_error(ErrorKind::Busy, fmt::format("Meeting {} is already being processed", meeting_id));
  entry_log()->info("regenerating notes for meeting {}", meeting_id);
  auto run_with = std::make_shared<const PipelineRuntime>(runtime);
  auto held = std::make_shared<PipelineGuard>(std::move(*guard));
  runtime.spawn([run_with, held, meeting_id] {
    auto done = regenerate_notes(*run_with, meeting_id);
    if (done) return;
    entry_log()->warn("regenerate_notes failed for {}: {}", meeting_id, done.error().text());
    if (auto conn = run_with->open_store()) {
      record_failure(*conn, meeting_id, kStageNotes, "notes_failed", done.error().text(), done.error().kind);
    }
    run_with->emit(kEventNotesFailed, meeting_id);
  });
  return {};
}

std::expected<OrderedJson, CommandError> processing_state(db::DbState& db, const std::string& meeting_id) {
  auto held = db.lock();
  if (!held) return std::unexpected(db::lock_error(held.error()));
  auto failure = get_failure(**held, meeting_id);
  if (!failure) return std::unexpected(command_error(failure.error()).prefixed("Failed to read the meeting's failure: "));
  auto follow_ups = meetings::get_follow_up_failures(**held, meeting_id);
  if (!follow_ups) {
    return std::unexpected(command_error(follow_ups.error()).prefixed("Failed to read the meeting's follow-up failures: "));
  }
  OrderedJson out = OrderedJson::object();
  out["running"] = pipeline_in_flight(meeting_id);
  out["failure"] = *failure ? to_json(**failure) : OrderedJson(nullptr);
  OrderedJson steps = OrderedJson::array();
  for (const meetings::FollowUpFailure& f : *follow_ups) steps.push_back(meetings::to_json(f));
  out["follow_up_failures"] = std::move(steps);
  return out;
}

std::expected<void, std::string> start_pipeline_recovery(const PipelineRuntime& runtime, db::DbState& db) {
  std::vector<std::pair<std::string, std::string>> processing;
  std::vector<std::string> without_notes;
  {
    auto held = db.lock();
    if (!held) return std::unexpected("failed to lock DB for stale meeting fix");
    processing = meetings::get_processing_meetings_with_audio(**held).value_or(processing);
    without_notes = meetings::get_ready_meetings_without_notes(**held).value_or(without_notes);
  }
  if (!processing.empty()) {
    entry_log()->warn("found {} processing meeting(s) at startup — auto-retrying", processing.size());
  }
  auto shared = std::make_shared<const PipelineRuntime>(runtime);
  // The notes pass is queued ahead of the runs: runs that wait on a hung
  // speech service would otherwise take every long-work thread and the notes
  // pass would not begin until they gave up.
  if (!without_notes.empty()) {
    if (!runtime.services.notes_engine_has_key()) {
      // Every request would fail at once; the meetings stay as they are for
      // a start that has a key.
      entry_log()->warn(
          "found {} ready meeting(s) with no notes at startup — no notes engine has a key, not regenerating",
          without_notes.size());
    } else {
      entry_log()->warn("found {} ready meeting(s) with no notes at startup — regenerating", without_notes.size());
      auto pass = std::make_shared<RegenerationPass>(std::move(without_notes));
      for (size_t i = 0; i < kRegenerationsAtOnce; ++i) {
        runtime.spawn([shared, pass] { regenerate_next(shared, pass); });
      }
    }
  }
  for (auto& [id, path] : processing) {
    runtime.spawn([shared, id, path] {
      entry_log()->info("auto-retry pipeline: meeting_id={}", id);
      if (auto started = process_recording(*shared, id, path); !started) {
        entry_log()->error("auto-retry failed for {}: {}", id, started.error().text());
        // A recording no run will ever read (none, outside the folders, not
        // a regular file, a second name) would otherwise keep the meeting
        // "processing" at every start.
        const ErrorKind why = started.error().kind;
        if (why == ErrorKind::NotPermitted || why == ErrorKind::NotFound) finish_run(*shared, id, started);
      }
    });
  }
  return {};
}

}  // namespace quil::pipeline
