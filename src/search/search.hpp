// Transcript search: finds segments whose text contains what the user typed,
// across all meetings or within one, and says which meeting, where in the
// recording and with which highlighted excerpt.
//
// Queries of three or more characters go to the trigram index segments_fts
// first, as FTS5 expressions (several words must all occur, double quotes
// form phrases). Text that is not a valid expression ("COVID-19", "50%", a
// lone quote, "foo:bar", a question ending in "?") is searched again with
// its terms taken literally (util/query_text.hpp: phrases kept, at most 32
// terms), so it still finds its literal text. Shorter queries, and
// queries the index answers with nothing, fall back to a substring match in
// which "%", "_" and "\" stand for themselves.
//
// Queries are trimmed of Unicode white space (U+3000 included) first;
// lengths count Unicode scalar values. A limit goes to SQL LIMIT unchanged:
// 0 gives no hits, a negative value no limit.
//
// Index hits over every meeting are ranked in memory (search/search_rank.hpp)
// in the order of the index's rank, and only as many are looked at as the
// limit takes: the cost is FTS5 finding the matches plus a few arithmetic
// steps each, not a ranking and sort of every match in SQL; for a query of
// one common word or phrase, only the rows that can be among the limit's
// best are read whole (see search_rank.hpp). Within one
// meeting the index ranks only that meeting's rows. The substring search
// over every meeting walks the meetings from the newest and stops once the
// limit is filled; when that walk runs long (a text in few segments or
// none), a per-connection filter of the characters and character pairs of
// each block of segments (search/search_filter.hpp) says which meetings can
// hold the text, and only those are read. A two-character text that the
// newest meetings do not hold often enough is found through the index's
// terms that start with it: only the segments that hold it are read.
//
// Segments encrypted at rest (db/protected_text.hpp) are in neither the
// index nor the substring match. Each search reads the encrypted segments
// of its scope, decrypts them with the connection's key and keeps those
// whose text contains every whitespace-separated term of the query (double
// quotes dropped, ASCII letters in either case; search_transcripts_like
// takes the whole query as one term). Their hits follow the plain ones,
// newest meeting first (then by start_sec) or earliest first within one
// meeting, with the whole escaped text as the snippet, up to the limit.
// This costs one decryption per encrypted segment read, until the limit is
// reached: a query with few matches in a fully encrypted library decrypts
// all of it (about 0.4 s per 100,000 segments). An encrypted segment that
// cannot be opened (no key, wrong key, altered data) fails the search with
// the store's encryption error; a search never matches or shows ciphertext.
//
// The data functions only read, on the connection their caller holds (a
// read-only one works); they are as thread-safe as that connection.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "util/json.hpp"

namespace quil::search {

// One hit. Written to JSON with these keys in this order; the optional
// fields become null.
struct SearchResult {
  std::string meeting_id;
  std::optional<std::string> meeting_title;
  std::optional<std::string> meeting_date;
  std::string segment_text;  // the segment's whole text, as stored
  // Safe to insert into a page as HTML: the text is escaped (& < > " ') and
  // the only markup is "<mark>"/"</mark>" around matched text. An index hit
  // gives an excerpt of at most 32 trigram tokens with "…" where text was
  // left out; a substring hit gives the whole escaped text. A stored text
  // holding the bytes 0xFE or 0xFF (never part of UTF-8, used internally as
  // highlight markers) gets its whole escaped text without highlights.
  std::string snippet;
  double start_sec = 0;  // 0 when the segment has none
};

void to_json(OrderedJson& out, const SearchResult& hit);

// Meeting id -> start_sec of one matching segment of that meeting.
using CitationOffsets = std::map<std::string, double>;

// Counts the plain segments now, as the first two-character search of a
// connection without the text filter would (an index read whole, kept
// until the segments change), so that the work falls on a connection
// nobody waits for.
db::Result<void> count_plain_segments(db::Connection& conn);

// Searches every meeting that is not in the trash. Index hits come best
// ranked first; substring hits newest meeting first. A blank query answers
// an empty list without touching the database.
db::Result<std::vector<SearchResult>> search_transcripts(db::Connection& conn, std::string_view query, int64_t limit);

// The substring search over every meeting not in the trash, newest meeting
// first (segments of one meeting in no set order). The query must already
// be trimmed; "%" + query + "%" with the query's wildcards escaped, ASCII
// letters matching in either case.
db::Result<std::vector<SearchResult>> search_transcripts_like(db::Connection& conn, std::string_view query,
                                                          int64_t limit);

// Searches one meeting, trashed or not. Index hits come best ranked first;
// substring hits earliest first. A blank query answers an empty list
// without touching the database.
db::Result<std::vector<SearchResult>> search_transcripts_for_meeting(db::Connection& conn, std::string_view meeting_id,
                                                                 std::string_view query, int64_t limit);

// For the citations of question answering: one offset per listed meeting
// that matches, ignoring trash state. The best-ranked index hit of each
// meeting, the query's words quoted (never an expression, so "?" or a
// quote in a question is text); only when no listed meeting has an index
// hit at all, the index fails in any way, or the query is shorter than
// three characters, the earliest substring hit of each. A listed meeting left without an offset then gets its earliest
// matching encrypted segment. An empty list or a blank query answers an
// empty map without touching the database.
db::Result<CitationOffsets> resolve_citation_offsets(db::Connection& conn, std::span<const std::string> meeting_ids,
                                                 std::string_view query);

inline constexpr int64_t kSearchDefaultLimit = 20;
inline constexpr int64_t kSearchForMeetingDefaultLimit = 5;

// Page commands. Each locks the shared connection for the whole call, or
// runs on a connection the caller holds (a searches' own one), and answers a JSON array of SearchResult, or "Lock error: <lock's text>" /
// "Search failed: <database error>". Synchronous. Thread-safe.
namespace cmd {

// Arguments: "query" (string), "limit" (integer, optional; default 20).
CommandResult search(db::DbState& state, std::string_view query, std::optional<int64_t> limit);
CommandResult search(db::Connection& conn, std::string_view query, std::optional<int64_t> limit);

// Arguments: "meetingId" (string), "query" (string), "limit" (integer,
// optional; default 5).
CommandResult search_for_meeting(db::DbState& state, std::string_view meeting_id, std::string_view query,
                                 std::optional<int64_t> limit);
CommandResult search_for_meeting(db::Connection& conn, std::string_view meeting_id, std::string_view query,
                                 std::optional<int64_t> limit);

}  // namespace cmd
}  // namespace quil::search
