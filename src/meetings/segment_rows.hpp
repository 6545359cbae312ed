// Reads and writes of a meeting's segment rows for the post-recording steps
// (notes generation, speaker renames): each runs on the caller's connection,
// inside whatever transaction the caller holds.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/protected_text.hpp"
#include "db/sqlite.hpp"
#include "meetings/transcript.hpp"

namespace quil::meetings {

// How many segment rows the meeting has.
db::Result<int64_t> stored_segment_count(db::Connection& conn, std::string_view meeting_id);

// The meeting's speakers and texts in clear, by start_sec ascending (times
// and words left empty), for writing notes again. Rows with a NULL speaker
// or text are passed over; a read failure after some rows ends the list
// there. Errors: "Failed to prepare segments query: <db error>", "Failed
// to query segments: <db error>" (a failed first read, or a text or name
// that cannot be opened).
std::expected<std::vector<TranscriptSegment>, std::string> transcript_for_notes(db::Connection& conn,
                                                                                std::string_view meeting_id);

// The meeting's transcript for exports: speaker (absent when NULL), times
// and text in clear, by start_sec, no word timings. A meeting without
// segments gives an empty list. Errors: "Failed to prepare segments query:
// <db error>", "Failed to query segments: <db error>", "Failed to read
// segment row: <db error>" (a NULL text, a time that is NULL or text, a
// value that cannot be opened; the rows read so far are dropped).
std::expected<std::vector<TranscriptSegment>, std::string> load_segments(db::Connection& conn,
                                                                         std::string_view meeting_id);

// The meeting's speaker turns by start_sec ascending: speaker in clear
// (absent when NULL), start and end (0 when NULL), no text and no words.
// A row that cannot be read (a time of another kind, a name that cannot
// be opened) is passed over; a failed read ends the list there. Errors:
// "segments prepare: <db error>", "segments query: <db error>" (the
// meeting id could not be bound).
std::expected<std::vector<TranscriptSegment>, std::string> speaker_turns(db::Connection& conn,
                                                                         std::string_view meeting_id);

// The meeting's segments that carry the label: their ids and sync ids (a
// row without a readable sync_id has none). The label may be encrypted, so
// each is compared in clear through speaker. Errors: "prepare affected
// segments: <db error>", "query affected segments: <db error>".
struct LabelledSegments {
  std::vector<int64_t> ids;
  std::vector<std::string> sync_ids;
};
std::expected<LabelledSegments, std::string> segments_labelled(db::Connection& conn, const db::ProtectedText& speaker,
                                                               std::string_view meeting_id, std::string_view old_name);

// Stores name as the speaker of one segment (sealed while the key is
// loaded) and stamps updated_at with now. Returns the rows changed.
db::Result<int64_t> set_segment_speaker(db::Connection& conn, int64_t segment_id, std::string_view name,
                                        const std::string& now);

// What merging a pulled segment did.
enum class PulledSegment {
  Written,   // inserted, updated or removed
  Unchanged, // not newer than the stored one, or a removal of a segment not here
  Foreign,   // its sync id names a segment of another meeting: never taken
};

// A segment row pulled by device sync (members "sync_id", "meeting_id",
// "start_sec", "end_sec", "text", "speaker", "is_edited", "updated_at",
// "deleted_at"), merged by last writer wins on updated_at (byte by byte;
// equal is not newer): a row with deleted_at removes the meeting's segment
// of that sync id; a new sync id is inserted; a stored one is updated when
// the row is newer. Text and speaker are sealed while the key is loaded.
// The caller checks the meeting's owner first and announces "segments
// replaced" once its transaction commits. Errors name the step
// ("apply_segment insert: <db error>", ...).
std::expected<PulledSegment, std::string> merge_pulled_segment(db::Connection& conn, std::string_view meeting_id,
                                                               const nlohmann::json& row);

}  // namespace quil::meetings
