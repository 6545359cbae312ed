// What the minutes index reads of the meeting records beside its own rows:
// the notes summaries of the meetings a search found. It joins a meeting's
// id, title, date and trash mark through the view meeting_basics, and
// whether the meeting has notes through the view notes_keys.
//
// Runs on a connection the caller holds and takes no lock of its own.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/sqlite.hpp"

namespace quil::meetings {

// The notes summary of each given meeting that has notes, opened (none when
// the summary is NULL), by meeting id, in one read; meetings without notes
// are absent. A summary that does not open carries the cipher's error.
// Errors: the store's.
using NotesSummaries = std::unordered_map<std::string, db::Result<std::optional<std::string>>>;
db::Result<NotesSummaries> read_notes_summaries(db::Connection& conn, const std::vector<std::string>& meeting_ids);

}  // namespace quil::meetings
