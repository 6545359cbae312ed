// The MCP tools over meetings: free-text search across titles, transcripts
// and minutes (search_meetings), one meeting's minutes (get_meeting_notes),
// a page of its transcript (get_transcript) and the meetings of the last
// days (list_recent_meetings).
//
// Each runs on the request's read-only connection, answers its record or an
// error text (the database's message unless said otherwise), and never shows
// a meeting in the trash: such a meeting reads like one that does not exist.
// Arguments arrive as the dispatcher read them (tools.hpp); bounds are
// applied here. Statements are prepared anew on every call.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "meetings/notes.hpp"
#include "meetings/segments.hpp"

namespace quil::mcp {

template <class T>
using ToolResult = std::expected<T, std::string>;

// One meeting as the tools list it. Every field comes from the meetings row.
struct McpMeetingSummary {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> date;  // as stored
  std::optional<int64_t> duration_sec;
  std::string status;
  std::optional<std::string> participants;  // the stored text, unparsed

  bool operator==(const McpMeetingSummary&) const = default;
};

// Reads a row whose columns are id, title, date, duration_sec, status and
// participants, in that order. A NULL id or status, or a value of another
// kind, is an error.
db::Result<McpMeetingSummary> read_meeting_summary(const db::Statement& row);

// One meeting found by search_meetings.
struct McpSearchHit {
  std::string meeting_id;
  std::optional<std::string> title;
  std::optional<std::string> date;
  std::string snippet;
  std::string source;  // "title", "transcript" or "notes"

  bool operator==(const McpSearchHit&) const = default;
};

// Meetings whose title, transcript or minutes hold the query, at most one
// hit per meeting and at most limit hits (limit clamped to 1..100), in this
// order: title matches (LIKE "%query%", query wildcards active, newest date
// first), transcript matches (db::search_transcripts; its errors are
// ignored), minutes matches (the minutes index, only for queries of three or
// more characters, every term of util::fts_match_all taken literally).
// Each source reads at most 2 x limit rows. The query is trimmed of Unicode
// white space; a blank query answers an empty list without reading anything.
// On a connection that never writes (and outside a transaction of the
// caller's), titles are matched against a copy of every meeting's title
// kept beside the connection until anything commits a change to the file.
// A call that meets the file for the first time (just opened, or changed
// since the last call) reads the store; the copy is made by the next call
// that finds the file unchanged, within its snapshot, or ahead of time by
// keep_title_copy. The answers are the statement's to the byte (ASCII letters in
// either case, every other character as itself); a query holding a
// wildcard is answered by the statement itself.
// Errors: a query over util::kMaxQueryChars (util::check_query_length's
// text, before anything is read), a failing title search, or a minutes statement that cannot be
// prepared (no minutes_fts table, say).
ToolResult<std::vector<McpSearchHit>> search_meetings(db::Connection& conn, std::string_view query, int64_t limit);

// Makes search_meetings' title copy now unless the one kept is current (a
// reader's idle time, so that its next search needs no store read for
// titles). Does nothing on a connection that can write or is inside a
// transaction; a read that fails or is interrupted leaves no copy. Never
// fails.
void keep_title_copy(db::Connection& conn);

// The title copy as bytes, made now unless the one kept is current, for
// another connection or process that reads the same file; nothing on a
// connection that can write or when the titles cannot be read.
std::optional<std::string> save_title_copy(db::Connection& conn);
// Makes bytes that save_title_copy gave the connection's title copy,
// current from the caller's snapshot on: the caller vouches that they were
// made from the file as that snapshot sees it. False, keeping nothing, on a
// connection that can write, or for bytes of another build or cut short.
bool restore_title_copy(db::Connection& conn, std::string_view bytes);

// The meeting's minutes, or nullopt when it has none, names no meeting or
// is in the trash. An encrypted field that cannot be opened is an error.
ToolResult<std::optional<meetings::FrontendNotes>> get_meeting_notes(db::Connection& conn, std::string_view meeting_id);

struct McpTranscriptPage {
  std::string meeting_id;  // as received
  int64_t offset = 0;
  int64_t limit = 0;
  int64_t total = 0;  // segments of the whole meeting
  std::vector<meetings::FrontendSegment> segments;

  bool operator==(const McpTranscriptPage&) const = default;
};

// One page of the meeting's segments by start time: the offset (negative
// counts as 0) and limit (clamped to 1..200) used are reported with the
// meeting's segment count. Unreadable word timings leave a segment without
// words. A meeting in the trash answers an empty page carrying offset and
// limit exactly as given and total 0. A failing count reads as total 0; a
// failing page read (a NULL text, an encrypted text that cannot be opened)
// is an error.
ToolResult<McpTranscriptPage> get_transcript(db::Connection& conn, std::string_view meeting_id, int64_t offset,
                                             int64_t limit);

// The newest 100 meetings not in the trash whose date (created_at when it
// has none) lies within the last `days` days (7 when days < 1), newest
// first. Dates are compared as instants, whatever their offset or spelling;
// a date that does not read as a time is left out, and so is everything
// when the window starts before the earliest representable date.
ToolResult<std::vector<McpMeetingSummary>> list_recent_meetings(db::Connection& conn, int64_t days);

}  // namespace quil::mcp
