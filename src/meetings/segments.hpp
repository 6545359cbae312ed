// Transcript segments: a meeting's transcript as rows of `segments`, stored
// whole in place of any earlier one, read back for the pages, corrected one
// segment at a time, and the speaker names used so far.
//
// Data functions run on a connection the caller holds. New and changed
// segments are handed to device sync on that connection; a failed hand-over
// is logged and never fails the write.
//
// segments.text and segments.words_json are protected columns
// (db/protected_text.hpp): written encrypted when the connection carries
// the field key (refused while encryption is on without it), read back as
// plain text; an encrypted value that cannot be opened fails the read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "meetings/transcript.hpp"
#include "util/json.hpp"

namespace quil::meetings {

// One segment as the pages (and team sharing) see it. It has no end time.
struct FrontendSegment {
  int64_t id = 0;
  std::optional<std::string> speaker;
  double start_sec = 0.0;
  std::string text;
  std::optional<std::vector<meetings::WordTiming>> words;

  bool operator==(const FrontendSegment&) const = default;
};

// {"id", "speaker", "start_sec", "text", "words"} in this order; "speaker" is
// null when absent, "words" is left out when absent (an empty list is written).
OrderedJson to_json(const FrontendSegment& segment);

// Reads the JSON form: "id" (integer), "start_sec" (number) and "text"
// (string) are required; "speaker" and "words" may be missing or null;
// unknown keys are ignored. Errors: "missing field `<name>`", "invalid type:
// field `<name>` expects <kind>", or the word reader's error.
std::expected<FrontendSegment, std::string> frontend_segment_from_json(const nlohmann::json& value);

// Replaces the meeting's whole transcript in one transaction: the old rows
// go, then each segment is cleaned (doubled Japanese punctuation folded,
// leading "、"/"。" dropped), skipped when its first 100 characters repeat an
// earlier segment's whose time span overlaps its own (the same audio heard
// twice; the same words said again later are kept), and inserted with a fresh UUID v4 sync_id and an insert
// change queued for device sync. A failure rolls everything back (the old
// transcript and the queue stay as they were). Errors: "insert_segments
// begin: ", "insert_segments clear: ", "Failed to insert segment: " or
// "insert_segments commit: " followed by SQLite's message (or by the
// encryption error). Fails when the connection is already inside a
// transaction. Once committed, announced as "segments replaced".
std::expected<void, std::string> insert_segments(db::Connection& conn, std::string_view meeting_id,
                                                 std::span<const meetings::TranscriptSegment> segments);

// The meeting's segments by start_sec ascending, texts decrypted. Word
// timings that do not parse are left out of their segment; a NULL text or
// start_sec, or an encrypted text that cannot be opened, fails the call.
db::Result<std::vector<FrontendSegment>> get_meeting_segments(db::Connection& conn, std::string_view meeting_id);

// Stores the user's correction exactly as given (encrypted when the
// connection carries the key; the nonce is rewritten either way), marks the
// segment edited and queues an update change with the text; announced as
// "segments edited". An unknown id changes nothing and is no error.
db::Result<void> update_segment_text(db::Connection& conn, int64_t segment_id, std::string_view new_text);

// The meeting the segment belongs to; nullopt for an unknown id.
db::Result<std::optional<std::string>> segment_meeting_id(db::Connection& conn, int64_t segment_id);

// Queues an update change with data for the segment's sync_id. Does nothing
// when the segment is missing or has no sync_id; never fails.
void enqueue_segment_update(db::Connection& conn, int64_t segment_id, const nlohmann::json& data);

// Speaker names across every meeting, most used first (ties: the name with
// the newest segment first), at most limit of them. Blank names and generic
// labels such as "Speaker 1", "speaker_2" or "話者 3" are left out; names are
// returned as stored.
db::Result<std::vector<std::string>> get_known_speaker_names(db::Connection& conn, size_t limit);

// Page commands, safe to call from any thread. Each borrows the shared
// connection for one call; a broken lock answers "Lock error: <lock's text>".
namespace cmd {

// {meetingId} -> [FrontendSegment]. "Failed to get segments: <db error>".
CommandResult get_segments_for_meeting(db::DbState& state, std::string_view meeting_id);

// {segmentId, newText} -> null. "Failed to update segment: <db error>".
CommandResult update_segment(db::DbState& state, int64_t segment_id, std::string_view new_text);

}  // namespace cmd

}  // namespace quil::meetings
