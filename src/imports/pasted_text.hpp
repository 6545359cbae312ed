// Pasted minutes as a meeting: the text stands in for a transcript, notes
// are generated from it at once, and the meeting gets a title, automatic
// tags and status "ready" like a processed recording. Errors reach the
// page as Japanese sentences ending with the underlying error's text.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "pipeline/runtime.hpp"

namespace quil::imports {

// The note put before the pasted text for notes generation: the input is
// written minutes, to be reorganised only, never completed from general
// knowledge.
extern const std::string_view kPastedTextNote;

// The meeting's date: the hint when it reads as YYYY-MM-DD or YYYY/MM/DD
// (whole hint, trimmed; noon UTC); otherwise the first numeric date
// (2024-05-01, 2024/5/1, 2024年5月1日) or else the first English date
// ("May 1, 2024", "Sept. 3 2024") among the text's first 500 characters,
// when its year lies in 2000..2100 and the date exists (noon UTC);
// otherwise now. Never fails. RFC 3339 text, "+00:00".
std::string resolve_meeting_date(const std::optional<std::string>& hint, std::string_view text,
                                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The whole import, blocking through notes generation (run it on the task
// runtime). The row is made "processing" under db's lock (source
// "import_text"); the notes are written through the runtime's own
// connections, so the shared connection is free while the model works.
// Success: notes, title (the hint, else the notes' title, else
// "インポートされたメモ"), automatic tags, "ready" (which starts the
// automatic team share, as any meeting that becomes ready does), then the
// event "pipeline://notes-ready" with the id; the id is the answer. A failure
// after the row exists leaves it "error". A text too short to make notes of
// is InvalidInput; a failed notes generation keeps the service's kind.
std::expected<std::string, CommandError> import_pasted_text(db::DbState& db, const pipeline::PipelineRuntime& runtime,
                                                            std::string_view text,
                                                            const std::optional<std::string>& title_hint,
                                                            const std::optional<std::string>& date_hint);

}  // namespace quil::imports
