// A meeting as the JSON document of the JSON export: a fixed, reduced view
// of the meeting, five notes fields and the transcript, pretty-printed with
// two-space indents, every key always present (absent values null), text
// unescaped UTF-8. Pure; safe from any thread.
//
//   {"meeting": {"id","title","date","duration_sec","status"},
//    "notes": {"summary","decisions":[text],"action_items":[{"assignee","task","deadline"}],
//              "key_numbers":[{"value","unit","context"}],"suggestions":[text]},
//    "transcript": [{"speaker","start_sec","end_sec","text"}]}
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "meetings/meeting_notes.hpp"
#include "meetings/meetings.hpp"
#include "meetings/transcript.hpp"

namespace quil::exports {

// The document, or "JSON serialisation failed: <reason>" (text that is not
// UTF-8, say). Times keep a ".0" when whole; NaN and infinities are null.
std::expected<std::string, std::string> meeting_to_json(const meetings::Meeting& meeting,
                                                        const meetings::MeetingNotes& notes,
                                                        const std::vector<meetings::TranscriptSegment>& segments);

}  // namespace quil::exports
