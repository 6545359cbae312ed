// What the post-recording pipeline works with: the application's folders
// and event sink, where background tasks run, the speech clients, the
// notification, and the seams to services other modules provide (notes
// generation, the speaker-embedding model, the system calendar). One
// PipelineRuntime per application (managed state), built at start-up;
// tests build their own over fakes. A finished meeting's follow-up steps
// follow the meeting records' events (meetings/follow_ups.hpp).
//
// Every seam has a default that behaves as for a user without that
// service: no notes ("unavailable"), no embeddings, no system calendar.
// The application replaces them when the service exists.
// Services built on local data (screen text, the calendar cache and block,
// the voice dictionary) are called directly, or are the defaults.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "asr/scribe.hpp"
#include "asr/soniox.hpp"
#include "asr/soniox_async.hpp"
#include "db/sqlite.hpp"
#include "llm/notes_engine.hpp"
#include "llm/notes_prompt.hpp"
#include "meetings/meeting_notes.hpp"
#include "pipeline/context_loaders.hpp"

namespace quil {
class EventSink;
}

namespace quil::security {
class KeyManager;
}

namespace quil::pipeline {

// The events a run sends to every page.
inline constexpr const char* kEventStarted = "pipeline://started";          // payload: meeting id
inline constexpr const char* kEventTranscribed = "pipeline://transcribed";  // payload: meeting id
inline constexpr const char* kEventNotesReady = "pipeline://notes-ready";   // payload: meeting id
// Payload: {"meetingId","code","message"} for silent audio and unusable
// transcripts; the bare meeting id when no notes engine produced notes.
inline constexpr const char* kEventNotesFailed = "pipeline://notes-failed";
// An automatic recording that captured nothing was dropped; payload
// {"meetingId","message"} with kDiscardedEmptyRecordingMessage.
inline constexpr const char* kEventRecordingDiscarded = "pipeline://recording-discarded";
inline constexpr const char* kDiscardedEmptyRecordingMessage =
    "自動録音では音声が取れなかったため、記録を残しませんでした";

// The text every default seam answers with.
inline constexpr const char* kUnavailable = "unavailable";

// One notes request: the prompt's inputs plus who ("local" when the
// meeting has no owner) and where.
using NotesRequest = llm::NotesRequest;

// Notes and the label of the engine that wrote them (stored as the notes
// row's model), or the error text when every engine failed.
using GeneratedNotes = llm::GeneratedNotes;
using NotesResult = std::expected<GeneratedNotes, CommandError>;

using SpeakerEmbedder = std::function<std::expected<std::vector<float>, std::string>(std::span<const float>)>;

// Fewer than 100 characters once trimmed.
bool default_transcript_too_short(std::string_view transcript);

struct PipelineServices {
  // Writes notes for a transcript; the error text when every engine fails.
  std::function<NotesResult(const NotesRequest&)> generate_notes = [](const NotesRequest&) -> NotesResult {
    return std::unexpected(CommandError{ErrorKind::NotConfigured, std::string(kUnavailable)});
  };
  // Whether some notes engine has a key, so generate_notes can succeed at
  // all; asked before notes are written again for many meetings.
  std::function<bool()> notes_engine_has_key = [] { return false; };
  // Loads the speaker-embedding model file; the embedder it gives turns
  // one window of 16 kHz samples scaled to -1..1 into one embedding.
  std::function<std::expected<SpeakerEmbedder, std::string>(const std::filesystem::path& model_file)>
      open_speaker_model = [](const std::filesystem::path&) -> std::expected<SpeakerEmbedder, std::string> {
    return std::unexpected(kUnavailable);
  };
  // On-screen text seen during the meeting, for the notes prompt; none
  // without the screen recorder's sidecar.
  std::function<std::optional<std::string>(const std::filesystem::path& recording)> screen_text_context =
      build_screen_text_context_for_pipeline;
  // Whether a transcript is too short to be worth notes.
  std::function<bool(std::string_view transcript)> transcript_too_short = default_transcript_too_short;
  // The attendee names of the system calendar's event within 15 minutes of
  // a recording start, for the speaker-count hint; none without a system
  // calendar.
  std::function<std::optional<std::vector<std::string>>(std::chrono::system_clock::time_point)>
      system_calendar_attendees = [](std::chrono::system_clock::time_point) {
        return std::optional<std::vector<std::string>>();
      };
  // Numbers of the notes not found verbatim in the text: pairs of (where, token).
  std::function<std::vector<std::pair<std::string, std::string>>(const meetings::MeetingNotes&, std::string_view)>
      find_numeric_hallucinations = [](const meetings::MeetingNotes&, std::string_view) {
        return std::vector<std::pair<std::string, std::string>>{};
      };
};

struct PipelineRuntime {
  std::filesystem::path data_dir;   // holds quil.db and recordings/
  std::filesystem::path model_dir;  // on-device models (asr::default_model_dir())
  EventSink* events = nullptr;      // null: events are dropped
  // Runs a task in the background without waiting for it: a run, or notes
  // written again, which may wait minutes on the speech and notes services,
  // so never on the threads that answer the pages. The default runs it at
  // once, on the caller's thread.
  std::function<void(std::function<void()>)> spawn = [](std::function<void()> task) { task(); };
  // The speech clients; none (or the error) without a key.
  std::function<std::optional<asr::ScribeClient>()> scribe = [] { return std::optional<asr::ScribeClient>(); };
  std::function<std::expected<asr::SonioxAsyncClient, std::string>()> soniox =
      []() -> std::expected<asr::SonioxAsyncClient, std::string> { return std::unexpected(kUnavailable); };
  std::function<std::expected<asr::SonioxClient, std::string>()> soniox_realtime =
      []() -> std::expected<asr::SonioxClient, std::string> { return std::unexpected(kUnavailable); };
  // Waits between attempts of a failing chunk, and after each block a live
  // session sends.
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
  // The clock a live session's time limit is measured on.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Shows the system notification that a meeting's notes are ready.
  std::function<void(const std::string& title)> notify_notes_ready = [](const std::string&) {};
  // Tells the user that an automatic recording (its title) captured nothing
  // and was not kept.
  std::function<void(const std::string& title)> notify_recording_discarded = [](const std::string&) {};
  PipelineServices services;
  // Gives a connection a run opens the application's field-encryption key
  // (security::attach_field_key), so that while encryption is on the run
  // reads the protected columns in clear and stores them encrypted. The
  // default gives none: encryption off.
  std::function<std::expected<void, std::string>(db::Connection&)> attach_field_key =
      [](db::Connection&) -> std::expected<void, std::string> { return {}; };

  // A store connection of its own for a run: init_db on data_dir, then
  // attach_field_key. Error: the store's text or the key's.
  std::expected<db::Connection, std::string> open_store() const;

  void emit(const std::string& event, const std::string& meeting_id) const;
  // kEventNotesFailed {"meetingId","code","message","kind"}: the failure's
  // text and its kind's name beside the run's code.
  void emit_failure(const std::string& meeting_id, const std::string& code, const CommandError& failure) const;
};

// Points the speech clients at the secret store's keys (and the services'
// addresses from QUIL_ELEVENLABS_BASE_URL, QUIL_SONIOX_BASE_URL and
// QUIL_SONIOX_WS_URL).
void use_secret_store(PipelineRuntime& runtime, const security::KeyManager& keys);

}  // namespace quil::pipeline
