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

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"

namespace quil::rag {

// Replaces the meeting's row: deletes every row of the meeting, then inserts
// one with the title and content. Runs inside the caller's transaction when
// it has one. Errors: "minutes_fts delete failed: <db error>" (nothing
// inserted) or "minutes_fts insert failed: <db error>".
std::expected<void, std::string> insert_minutes_fts(db::Connection& conn, std::string_view meeting_id,
                                                    std::string_view title, std::string_view content);

// One meeting whose minutes matched a keyword search, with its notes
// summary in clear and its stored embedding (none when it has no row).
struct MinutesMatch {
  std::string meeting_id;
  std::string title;  // "" for none
  std::optional<std::string> date;
  std::optional<std::string> summary;
  double bm25 = 0;  // lower is better
  std::optional<std::vector<unsigned char>> embedding;
};

// The best (at most limit) matches of the FTS5 expression among meetings
// outside the trash dated within the last 30 days that have notes, best
// BM25 first. A row that cannot be read, or a summary that cannot be
// opened, fails the whole call; so does a malformed expression.
db::Result<std::vector<MinutesMatch>> recent_minutes_matches(db::Connection& conn, std::string_view fts_query,
                                                             int64_t limit);

}  // namespace quil::rag
