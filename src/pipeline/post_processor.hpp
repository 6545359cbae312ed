// One pipeline run: a saved recording becomes a stored, speaker-labelled
// transcript, notes, a title and tags, and the meeting "ready" (or
// "error"). The run opens its own store connection and never uses the
// shared one; the in-flight guard of the entry (pipeline/entry.hpp) keeps
// two runs of one meeting apart.
//
// Stages, in order: start ("pipeline://started", status "processing"),
// silence check, transcription (pipeline/transcription.hpp), speaker
// labels and dictionary correction, segment storage ("pipeline://transcribed"
// once stored), usability check, calendar and notes context, notes, title,
// tags, follow-up steps, "pipeline://notes-ready", notification, "ready".
// Silent audio and unusable transcripts end "error" with their failure
// recorded (pipeline/failures.hpp; the title stays the meeting's own) and
// "pipeline://notes-failed" {"meetingId","code","message","kind"}; failed
// notes end "ready" with "pipeline://notes-failed" carrying the bare id.
// A run whose recognition fails over a meeting that already has segments
// (a retry, the start-up recovery, a second request) keeps its segments,
// title and notes: it ends "ready" with "pipeline://notes-failed" carrying
// the failure's code; the placeholder is stored only for a meeting with no
// segments.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "meetings/transcript.hpp"
#include "pipeline/runtime.hpp"

namespace quil::pipeline {

// The recorded failure messages of a run that ends "error".
inline constexpr const char* kSilentAudioMessage = "録音された音声がありません（マイクが接続され、ミュートになっていないか確認してください）";
inline constexpr const char* kAsrFailedMessage = "文字起こしに失敗しました";
inline constexpr const char* kTooShortTranscriptMessage = "音声が短く文字起こしできませんでした";

class PostProcessor {
 public:
  explicit PostProcessor(const PipelineRuntime& runtime) : runtime_(runtime) {}
  // Runs every stage. An error text only when the run could not do its own
  // bookkeeping (store, recording file, segments, notes, status); the
  // caller then marks the meeting "error".
  std::expected<void, std::string> process_meeting(const std::string& meeting_id, const std::string& audio_path) const;

 private:
  const PipelineRuntime& runtime_;
};

// One line per segment, "{speaker}：{text}" or the bare text, joined by "\n".
std::string transcript_text(const std::vector<meetings::TranscriptSegment>& segments);

// The meeting's title for the notes-ready notification, "会議" without one.
std::string title_for_notification(db::Connection& conn, std::string_view meeting_id);

}  // namespace quil::pipeline
