// The ways into the post-recording pipeline: a saved recording handed on
// by the recorder or a page (process_recording), the user's retry of a
// failed, interrupted or stuck meeting (retry_meeting_processing), and the
// start-up recovery of meetings the last run left unfinished
// (start_pipeline_recovery, with regenerate_notes). Each entry answers at
// once; the run itself is a background task (PipelineRuntime::spawn) whose
// outcome reaches the pages through the pipeline events and the meeting's
// status. A run that returns an error leaves the meeting "error".
//
// A meeting is processed by one run at a time: a second request for a
// meeting whose run is still going is logged and dropped, and a retry of
// such a meeting is refused.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "db/db.hpp"
#include "util/json.hpp"
#include "pipeline/runtime.hpp"

namespace quil::pipeline {

// Checks the meeting and its recording, then starts the run. The recording
// is the meeting's stored audio path (audio_path only when none is stored),
// and must lie in the recordings folders, so nobody can have an arbitrary
// file sent to a speech service. Errors: "Failed to resolve app data dir:
// {}", "DB init failed: {}", "Meeting not found: {}", "No audio file for
// this meeting", "Audio file refused: {}".
std::expected<void, CommandError> process_recording(const PipelineRuntime& runtime, const std::string& meeting_id,
                                                   const std::string& audio_path);

// Runs the pipeline again from the stored audio of a meeting whose status is
// "processing", "error" or "interrupted"; sets "processing" before it
// answers. One retry at a time. Errors: "Pipeline is already running",
// "Meeting {} is already being processed", "DB lock: {}", "Query: {}",
// "Meeting not found: {}", "Meeting status is '{}', not retriable", "No
// audio file for this meeting", "Audio file no longer exists", "Status
// update: {}", "Failed to resolve app data dir: {}".
std::expected<void, CommandError> retry_meeting_processing(const PipelineRuntime& runtime, db::DbState& db,
                                                          const std::string& meeting_id);

// Notes again for a "ready" meeting from its stored transcript: status,
// title, tags and segments stay; emits "pipeline://notes-ready" and shows
// the notification. Errors: "Failed to resolve app data dir: {}", "DB init
// failed: {}", "Failed to prepare segments query: {}", "Failed to query
// segments: {}", "No transcript segments found for this meeting", the
// notes engines' text, "Failed to save notes: {}".
std::expected<void, CommandError> regenerate_notes(const PipelineRuntime& runtime, const std::string& meeting_id);
// The same for one meeting of a batch that shares one administrator notice.
std::expected<void, CommandError> regenerate_notes_sharing(const PipelineRuntime& runtime,
                                                          const std::string& meeting_id,
                                                          std::shared_ptr<llm::AdminNoticeOnce> admin_notices);

// The page's 「ノートを再生成」: notes again (regenerate_notes) for a "ready"
// meeting, in the background; answers once started. The run holds the
// meeting like a pipeline run. A failure is recorded with the meeting and
// sent as "pipeline://notes-failed"; success is "pipeline://notes-ready".
// Errors: "Failed to resolve app data dir: {}", "DB lock: {}", "Meeting not
// found: {}", "Meeting status is '{}', notes cannot be regenerated",
// "Meeting {} is already being processed".
std::expected<void, CommandError> start_notes_regeneration(const PipelineRuntime& runtime, db::DbState& db,
                                                          const std::string& meeting_id);

// What the meeting's page shows of its processing: {"running": whether a
// run holds the meeting now, "failure": the recorded failure
// (pipeline/failures.hpp) or null, "follow_up_failures": the follow-up
// steps of the finished meeting that failed, in their order, each
// {"step","message","failed_at"}}. "Lock error: {}", "Failed to read the
// meeting's failure: {}", "Failed to read the meeting's follow-up failures: {}".
std::expected<OrderedJson, CommandError> processing_state(db::DbState& db, const std::string& meeting_id);

// At start-up, under db's lock for each query: a pipeline run for every
// meeting left "processing" whose audio file exists, each a background
// task; then notes for every "ready" meeting with segments but no notes,
// worked through two at a time in the background, with one administrator
// notice for the whole pass; nothing but one log line when no notes engine
// has a key (services.notes_engine_has_key).
// A failed read counts as nothing found. A broken lock stops start-up
// with "failed to lock DB for stale meeting fix" (the retries) or "failed
// to lock DB for notes regen check" (the notes), the error returned.
std::expected<void, std::string> start_pipeline_recovery(const PipelineRuntime& runtime, db::DbState& db);

}  // namespace quil::pipeline
