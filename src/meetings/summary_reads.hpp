// The notes summaries that analyses over several meetings read (the
// analysis packs): one meeting's newest summary, the summaries of the
// meetings that name an account, and the titled summaries of a recent
// window. Summaries come back in plain text (decrypted with the
// connection's field key); a value that cannot be opened fails the read
// with the store's Encryption error, never as ciphertext.
//
// `since` is RFC 3339 UTC text ("+00:00"), compared as text with the
// meetings' dates, which the store writes so that text order is time order.
// Meetings in the trash are left out of the window reads.
//
// Thread-safety: none of their own; safe on a read-only connection the
// caller uses alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"

namespace quil::meetings {

// The summary of the meeting's newest notes row; nullopt when there is no
// row or its summary is NULL.
db::Result<std::optional<std::string>> latest_notes_summary(db::Connection& conn, std::string_view meeting_id);

// The summaries of the meetings dated at or after since whose title or
// participant list matches like_pattern (SQLite LIKE: ASCII letters in any
// case, "%" and "_" as wildcards), newest meeting first, from at most limit
// meetings; a NULL summary among them is skipped, not replaced.
db::Result<std::vector<std::string>> summaries_matching(db::Connection& conn, std::string_view since,
                                                        std::string_view like_pattern, int limit);

// The summary and the decisions (the list as the notes store wrote it)
// of a meeting's newest notes row, each nullopt when NULL.
struct SummaryAndDecisions {
  std::optional<std::string> summary;
  std::optional<std::string> decisions;
};

// The meeting's newest notes row; nullopt when the meeting has none.
db::Result<std::optional<SummaryAndDecisions>> latest_notes_summary_and_decisions(db::Connection& conn,
                                                                                   std::string_view meeting_id);

struct TitledSummary {
  std::string title;
  std::string summary;  // "" for a NULL summary
};

// The meetings dated at or after since with notes, newest first, at most
// limit; a meeting without a title is skipped. A failure while stepping
// ends the read with the rows read so far.
db::Result<std::vector<TitledSummary>> titled_summaries_since(db::Connection& conn, std::string_view since, int limit);

}  // namespace quil::meetings
