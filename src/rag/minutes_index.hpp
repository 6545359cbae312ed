// The keyword index of meeting minutes: one row per meeting in the FTS5
// table minutes_fts (meeting_id unindexed, title, content; trigram
// tokenizer, so Japanese substrings of three or more characters match).
//
// While a meeting's notes summary is encrypted at rest, its row's content
// is empty (db/protected_text.hpp): a keyword search over summaries must
// decrypt those through the notes read model instead.
//
// The caller holds the connection; nothing here locks.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"

namespace quil::rag {

// Replaces the meeting's row: deletes every row of the meeting, then inserts
// one with the title and content. Runs inside the caller's transaction when
// it has one. Errors: "minutes_fts delete failed: <db error>" (nothing
// inserted) or "minutes_fts insert failed: <db error>".
std::expected<void, std::string> insert_minutes_fts(db::Connection& conn, std::string_view meeting_id,
                                                    std::string_view title, std::string_view content);

}  // namespace quil::rag
