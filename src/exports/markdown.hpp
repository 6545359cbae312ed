// A meeting, its notes and its transcript as one Japanese Markdown
// document: the text behind the Markdown export, the e-mail and clipboard
// shares and the public links. Values are written as they are: no Markdown
// escaping, no trimming. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "meetings/meeting_notes.hpp"
#include "meetings/meetings.hpp"
#include "meetings/transcript.hpp"

namespace quil::exports {

// Title (the meeting's, "無題の会議" when it has none), meeting type, date
// (in this machine's time zone, "2026年12月18日 14:15"; a text that is no
// RFC 3339 time as stored) and duration, then 要約 (always), 決定事項, アクションアイテム, 重要な数値,
// エグゼクティブサマリー, 議論の詳細, 品質注記 (each only when not empty), the
// custom sections and the transcript ("MM:SS speaker: text", speaker
// "不明" when unknown).
std::string meeting_to_markdown(const meetings::Meeting& meeting, const meetings::MeetingNotes& notes,
                                const std::vector<meetings::TranscriptSegment>& segments);

// One free-form section: its heading, then by format "list", "table",
// "timeline" or "comparison" (exact names), or any other format as a
// fenced JSON block with keys in byte order.
std::string render_custom_section(const meetings::CustomSection& section);

}  // namespace quil::exports
