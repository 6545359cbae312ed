#include "pipeline/post_processor.hpp"

#include <cstdlib>

#include "asr/dict_correction.hpp"
#include "audio/recording.hpp"
#include "calendar/event.hpp"
#include "command/events.hpp"
#include "db/db.hpp"
#include "db/protected_text.hpp"
#include "meetings/notes_store.hpp"
#include "library/trash.hpp"
#include "llm/provider.hpp"
#include "meetings/meeting_fields.hpp"
#include "meetings/meeting_tags.hpp"
#include "meetings/meetings.hpp"
#include "meetings/segment_rows.hpp"
#include "meetings/segments.hpp"
#include "meetings/user_profile.hpp"
#include "pipeline/calendar_context.hpp"
#include "pipeline/context_loaders.hpp"
#include "pipeline/diarization.hpp"
#include "pipeline/failures.hpp"
#include "pipeline/transcription.hpp"
#include "pipeline/user_speaker.hpp"
#include "preferences/preferences.hpp"
#include "recordings/folders.hpp"
#include "screen_recorder/speaker_ocr.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"
#include "util/white_space.hpp"
#include "voice_dictionary/meeting_vocabulary.hpp"

namespace quil::pipeline {
namespace {

auto run_log() { return util::logger("quil::pipeline"); }

const char* const kAsrFailureMarkers[] = {"オンデバイスASRは無効", "Whisperモデル未インストール",
                                          "Whisperモデルを確認してください"};

bool is_blank(std::string_view s) { return util::trim_white_space(s).empty(); }

// The status statement; duration and audio path stay as they are.
db::Result<void> set_run_status(db::Connection& conn, const std::string& meeting_id, const char* status) {
  return meetings::update_meeting_status(conn, meeting_id, status, std::nullopt, std::nullopt);
}

// The recorded failure, status "error" and the failure event of a run that
// ends early. The title is left alone: it names the meeting, and the page
// shows the failure beside it.
void end_run_with_failure(const PipelineRuntime& runtime, db::Connection& conn, const std::string& meeting_id,
                          const std::string& message, const std::string& code, ErrorKind kind = ErrorKind::Other) {
  record_failure(conn, meeting_id, kStageProcessing, code, message, kind);
  (void)set_run_status(conn, meeting_id, "error");
  runtime.emit_failure(meeting_id, code, CommandError{kind, message});
}

// An automatic recording that captured nothing: the user never asked for
// it, so it leaves no failed meeting behind, only a notice. False (and
// nothing removed) when the meeting cannot be deleted; the caller then
// ends the run as for any silent recording.
bool discard_empty_automatic_recording(const PipelineRuntime& runtime, db::Connection& conn,
                                       const std::string& meeting_id) {
  const std::string title = title_for_notification(conn, meeting_id);
  const std::vector<std::string> ids{meeting_id};
  auto deleted = library::delete_meetings_for_good(conn, recordings::RecordingFolders(runtime.data_dir), ids,
                                                   "discarding an empty automatic recording");
  if (!deleted) {
    run_log()->warn("Meeting {}: empty automatic recording could not be discarded: {}", meeting_id, deleted.error());
    return false;
  }
  audio::forget_automatic_start(meeting_id);
  run_log()->info("Meeting {}: automatic recording captured nothing — discarded", meeting_id);
  if (runtime.events != nullptr) {
    runtime.events->emit(kEventRecordingDiscarded,
                         nlohmann::json{{"meetingId", meeting_id}, {"message", kDiscardedEmptyRecordingMessage}});
  }
  runtime.notify_recording_discarded(title);
  return true;
}

using meetings::stored_segment_count;

// What the speaker stage hands to the notes stage.
struct StoredTranscript {
  std::string text;
  std::optional<std::string> screen_text;
  std::string provisional_title;
};

void correct_with_dictionary(db::Connection& conn, const std::string& meeting_id,
                             std::vector<meetings::TranscriptSegment>& segments) {
  auto terms = load_dictionary(conn, meeting_id);
  if (terms.empty()) return;
  std::vector<asr::TermEntry> entries;
  entries.reserve(terms.size());
  for (const auto& t : terms) entries.push_back({t.term, t.reading, t.context});
  asr::correct_segments(segments, entries);
  run_log()->info("pipeline-debug: dict_correction applied ({} terms)", terms.size());
}

void label_user_speaker(const std::filesystem::path& audio_path, std::vector<meetings::TranscriptSegment>& segments) {
  auto envelope = load_dominance_envelope(audio_path);
  if (!envelope) return;
  auto label = identify_user_speaker(segments, envelope->dominance, envelope->window_ms);
  if (!label) return;
  size_t renamed = relabel_user_speaker(segments, *label);
  run_log()->info("speaker-id: relabeled {} → {} ({} segments, mic dominance)", *label, kUserSpeaker, renamed);
}

// Names seen highlighted on screen while each speaker talked, for the log
// only: nothing is stored and no speaker changes.
void log_on_screen_names(db::Connection& conn, const std::string& meeting_id, const std::filesystem::path& audio_path,
                         const std::vector<meetings::TranscriptSegment>& segments) {
  auto rows = screen_recorder::load_ocr_names_sidecar(audio_path);
  if (!rows) return;
  std::vector<std::string> participants;
  if (auto text = meetings::meeting_participants_of(conn, meeting_id)) {
    participants = screen_recorder::split_participants(*text);
  }
  // Names are meeting text: while encryption is on only their counts are logged.
  const bool protect = db::text_is_protected(conn);
  for (const auto& [speaker, candidates] :
       screen_recorder::correlate_speakers_with_ocr(segments, *rows, kUserSpeaker, std::nullopt, participants)) {
    if (protect) {
      run_log()->info("speaker-ocr: {} candidate(s) for one speaker of meeting {}", candidates.size(), meeting_id);
      continue;
    }
    std::string joined;
    for (const auto& c : candidates) {
      joined += fmt::format("{}{} (score {:.2f}, {} sightings)", joined.empty() ? "" : " / ", c.name, c.score,
                            c.sightings);
    }
    run_log()->info("speaker-ocr: {} 候補 → {}", speaker, joined);
  }
}

// Speaker labels, correction, storage and the usability check. Nothing
// when the run ended here (unusable transcript).
std::expected<std::optional<StoredTranscript>, std::string> store_transcript(
    const PipelineRuntime& runtime, db::Connection& conn, const std::string& meeting_id,
    const std::filesystem::path& audio_path, Transcription transcription) {
  auto& segments = transcription.segments;
  const char* skip = std::getenv("QUIL_SKIP_DIARIZATION");
  if (skip != nullptr && std::string_view(skip) == "0") {
    run_log()->info("pipeline-debug: post-ASR, segments={}, entering run_diarization", segments.size());
    run_diarization(runtime, audio_path, segments);
    run_log()->info("pipeline-debug: post-diarization, segments={}", segments.size());
  } else {
    run_log()->info("pipeline-debug: diarization SKIPPED (QUIL_SKIP_DIARIZATION default=1)");
  }
  correct_with_dictionary(conn, meeting_id, segments);
  label_user_speaker(audio_path, segments);
  log_on_screen_names(conn, meeting_id, audio_path, segments);
  StoredTranscript stored;
  stored.screen_text = runtime.services.screen_text_context(audio_path);
  stored.text = transcript_text(segments);
  std::string_view trimmed = util::trim_white_space(stored.text);
  bool failed_asr = trimmed.empty();
  for (const char* marker : kAsrFailureMarkers) failed_asr = failed_asr || trimmed.find(marker) != std::string_view::npos;
  std::optional<std::pair<std::string, std::string>> unusable;  // (message, code)
  if (failed_asr) {
    unusable = transcription.asr_failure
                   ? std::pair{transcription.asr_failure->second, transcription.asr_failure->first}
                   : std::pair{std::string(kAsrFailedMessage), std::string("unknown")};
  } else if (runtime.services.transcript_too_short(stored.text)) {
    unusable = std::pair{std::string(kTooShortTranscriptMessage), std::string("too_short")};
  }
  if (failed_asr) {
    // A re-run (retry, recovery, a second request) whose recognition failed
    // must not put the placeholder over the transcript the meeting has.
    auto kept = stored_segment_count(conn, meeting_id);
    if (!kept) return std::unexpected("Failed to read stored segments: " + kept.error().message());
    if (*kept > 0) {
      run_log()->warn("Meeting {}: transcription failed (reason={}) — keeping its {} stored segments, title and notes",
                      meeting_id, unusable->second, *kept);
      if (auto done = set_run_status(conn, meeting_id, "ready"); !done) {
        return std::unexpected("Failed to set ready status: " + done.error().message());
      }
      const ErrorKind kind = transcription.asr_failure ? transcription.asr_failure_kind : ErrorKind::Other;
      runtime.emit_failure(meeting_id, unusable->second, CommandError{kind, unusable->first});
      return std::optional<StoredTranscript>();
    }
  }
  if (auto done = meetings::insert_segments(conn, meeting_id, segments); !done) return std::unexpected(done.error());
  run_log()->info("pipeline-debug: insert_segments OK");
  // Announced once stored, so a page that reloads on it finds the segments.
  runtime.emit(kEventTranscribed, meeting_id);
  run_log()->info("pipeline-debug: emitted EVENT_TRANSCRIBED");

  if (unusable) {
    run_log()->warn("Meeting {}: unusable transcript (asr_failed={}, reason={}) — skipping title/notes LLM, marking error",
                    meeting_id, failed_asr, unusable->second);
    const ErrorKind kind = failed_asr && transcription.asr_failure ? transcription.asr_failure_kind : ErrorKind::Other;
    end_run_with_failure(runtime, conn, meeting_id, unusable->first, unusable->second, kind);
    return std::optional<StoredTranscript>();
  }
  stored.provisional_title = llm::fallback_date_title();
  if (auto done = meetings::update_generated_title(conn, meeting_id, stored.provisional_title); !done) {
    return std::unexpected("Failed to update meeting title: " + done.error().message());
  }
  return std::optional<StoredTranscript>(std::move(stored));
}

// Participants, attendee e-mails and organizer from the matched event;
// its title when not blank.
std::optional<std::string> apply_calendar_match(db::Connection& conn, const std::string& meeting_id,
                                                const std::optional<calendar::CalendarEvent>& event) {
  if (!event) return std::nullopt;
  std::optional<std::string> title;
  if (!is_blank(event->title)) title = event->title;
  if (event->attendees.empty()) return title;
  std::string emails, organizer;
  bool organizer_found = false;
  for (const auto& a : event->attendees) {
    emails += (emails.empty() ? "" : ",") + util::ascii_lower(a.email);
    if (a.role == calendar::AttendeeRole::Organizer && !organizer_found) {
      organizer = a.email;
      organizer_found = true;
    }
  }
  if (auto names = calendar::participant_names(*event)) {
    meetings::set_meeting_participants(conn, meeting_id, *names);
  }
  meetings::set_meeting_attendees(conn, meeting_id, emails, organizer);
  run_log()->info("Meeting participants set from calendar: {} people", event->attendees.size());
  return title;
}

void notify_if_wanted(const PipelineRuntime& runtime, db::Connection& conn, const std::string& meeting_id) {
  auto prefs = preferences::load_preferences(conn);
  if (prefs && !prefs->notify_notes_ready) return;
  runtime.notify_notes_ready(title_for_notification(conn, meeting_id));
}

std::expected<void, std::string> write_notes(const PipelineRuntime& runtime, db::Connection& conn,
                                             const std::string& meeting_id, const std::filesystem::path& audio_path,
                                             StoredTranscript stored) {
  auto event = match_calendar_event(conn, meeting_id, meeting_recording_start(conn, meeting_id));
  auto calendar_title = apply_calendar_match(conn, meeting_id, event);

  NotesRequest request{.meeting_id = meeting_id, .user_id = meeting_user_id(conn, meeting_id),
                       .data_dir = runtime.data_dir, .context = {}};
  auto& in = request.context;
  in.transcript = stored.text;
  in.terms = load_dictionary(conn, meeting_id);
  in.earlier_notes = load_previous_context(conn, meeting_id);
  if (auto memo = meetings::get_meeting_user_notes(conn, meeting_id); memo && *memo && !is_blank(**memo)) in.memo = **memo;
  if (request.user_id != "local" && !request.user_id.empty()) in.profile = meetings::get_user_profile(conn, request.user_id);
  in.duration_sec = meeting_duration(conn, meeting_id);
  if (auto prefs = preferences::load_preferences(conn)) in.output_language = prefs->notes_output_language;
  in.calendar_context = build_calendar_context_for_pipeline(runtime, meeting_id);
  in.tag_candidates = load_allowed_tag_names(conn);
  in.screen_text = stored.screen_text;
  (void)audio_path;

  auto generated = runtime.services.generate_notes(request);
  if (!generated) {
    run_log()->error("All AI notes providers failed for meeting {}: {}", meeting_id, generated.error().text());
    run_log()->info("Meeting transcript is still available without AI notes");
    record_failure(conn, meeting_id, kStageNotes, "notes_failed", generated.error().text(), generated.error().kind);
    (void)set_run_status(conn, meeting_id, "ready");
    runtime.emit(kEventNotesFailed, meeting_id);
    return {};
  }
  auto& [notes, engine] = *generated;
  log_numeric_hallucination_telemetry(runtime.services, fmt::format("meeting {}", meeting_id), engine, notes,
                                      stored.text, in.memo, db::text_is_protected(conn));
  if (auto done = meetings::store_notes(conn, meeting_id, notes, engine); !done) return std::unexpected(done.error());

  std::string title(util::trim_white_space(notes.title));
  if (title.empty()) title = calendar_title.value_or(stored.provisional_title);
  if (auto set = meetings::update_generated_title(conn, meeting_id, title); set && !*set) {
    run_log()->info("Meeting title kept: the user named it");
  } else {
    run_log()->info("Meeting title set to: {}", title);
  }
  meetings::apply_auto_tags_from_notes(conn, meeting_id, notes.tags);
  // The follow-up steps (Notion, Slack, Drive, insights, rules, e-mail,
  // team share) start when the status below makes the meeting ready with
  // these notes (meetings/follow_ups.hpp); none waits for them.
  voice_dictionary::extract_meeting_vocabulary(conn, meeting_id, stored.text);
  // The status comes before the event: a page that reads the meeting again
  // when told the notes are ready must find it ready, not still processing.
  if (auto done = set_run_status(conn, meeting_id, "ready"); !done) {
    return std::unexpected("Failed to set ready status: " + done.error().message());
  }
  runtime.emit(kEventNotesReady, meeting_id);
  notify_if_wanted(runtime, conn, meeting_id);
  return {};
}

}  // namespace

std::expected<void, std::string> PostProcessor::process_meeting(const std::string& meeting_id,
                                                                const std::string& audio_path) const {
  runtime_.emit(kEventStarted, meeting_id);
  auto conn = runtime_.open_store();
  if (!conn) return std::unexpected("DB init failed: " + conn.error());
  if (auto done = set_run_status(*conn, meeting_id, "processing"); !done) {
    return std::unexpected("Failed to set processing status: " + done.error().message());
  }
  clear_failure(*conn, meeting_id);
  auto samples = read_recording_samples(runtime_.data_dir, audio_path);
  if (!samples) return std::unexpected(samples.error());
  if (is_silent_audio(*samples)) {
    run_log()->warn("Meeting {}: empty/silent audio ({} samples) — skipping ASR/LLM", meeting_id, samples->size());
    if (audio::started_automatically(meeting_id) && discard_empty_automatic_recording(runtime_, *conn, meeting_id)) {
      return {};
    }
    end_run_with_failure(runtime_, *conn, meeting_id, kSilentAudioMessage, "empty_audio");
    return {};
  }
  auto prefs = preferences::load_preferences(*conn);
  std::string mode = prefs ? prefs->default_asr_mode : std::string("auto");
  std::optional<uint32_t> hint;
  if (auto attendees = runtime_.services.system_calendar_attendees(meeting_recording_start(*conn, meeting_id))) {
    size_t names = 0;
    for (const auto& name : *attendees) names += is_blank(name) ? 0 : 1;
    hint = speaker_hint(names);
    if (hint) run_log()->info("scribe: num_speakers hint = {} (calendar attendees)", *hint);
  }
  auto transcription = transcribe_recording(runtime_, mode, meeting_id, audio_path, *samples, hint);
  std::vector<int16_t>().swap(*samples);  // the samples are not needed after this stage

  auto stored = store_transcript(runtime_, *conn, meeting_id, audio_path, std::move(transcription));
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return {};
  return write_notes(runtime_, *conn, meeting_id, audio_path, std::move(**stored));
}

std::string transcript_text(const std::vector<meetings::TranscriptSegment>& segments) {
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '\n';
    const auto& seg = segments[i];
    if (seg.speaker && !seg.speaker->empty()) out += *seg.speaker + "：";
    out += seg.text;
  }
  return out;
}

std::string title_for_notification(db::Connection& conn, std::string_view meeting_id) {
  auto meeting = meetings::get_meeting(conn, meeting_id);
  if (meeting && meeting->title && !meeting->title->empty()) return *meeting->title;
  return "会議";
}

}  // namespace quil::pipeline
