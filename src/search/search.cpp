#include "search/search.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "db/protected_text.hpp"
#include "meetings/segment_blocks.hpp"
#include "search/fts_doclist.hpp"
#include "search/search_filter.hpp"
#include "search/search_rank.hpp"
#include "util/json_fields.hpp"
#include "util/utf8.hpp"
#include "util/html.hpp"
#include "util/query_text.hpp"
#include "util/white_space.hpp"

namespace quil::search {

// The block versions the records' triggers keep (meetings/segment_blocks.hpp).
using meetings::FileChangeWatch;
using meetings::kSegmentBlockSize;
using meetings::read_segment_block_versions;
using meetings::segment_block_of;

namespace {

// Queries shorter than this (in Unicode scalar values) cannot match the
// trigram index, so they go straight to the substring search.
constexpr size_t kMinIndexChars = 3;

// snippet() wraps matches in these bytes. Neither can occur in UTF-8, so
// after escaping the excerpt they are the only places <mark> may go.
constexpr char kMarkOpen = '\xFE';
constexpr char kMarkClose = '\xFF';

// The highlighted excerpt of an index hit, with our markers, and the same
// for a ranking that makes it in memory.
constexpr std::string_view kMarkedSnippet =
    "snippet(segments_fts, 0, CAST(X'FE' AS TEXT), CAST(X'FF' AS TEXT), '…', 32)";
constexpr RankOptions::Excerpt kMarkedExcerpt{.open = "\xFE", .close = "\xFF", .ellipsis = "…", .tokens = 32};

// Every column list below yields, in order: meeting id, title, date, the
// segment text, the excerpt (or the text's nonce) and start_sec.
std::string index_select() {
  return fmt::format(
      "SELECT s.meeting_id, m.title, m.date, s.text, {}, s.start_sec FROM segments_fts fts "
      "JOIN segments s ON s.id = fts.rowid JOIN meeting_basics m ON m.id = s.meeting_id",
      kMarkedSnippet);
}

// A ranked match's row, when its meeting is not in the trash; the excerpt
// comes with the ranking.
constexpr std::string_view kRankedHitSelect =
    "SELECT s.meeting_id, m.title, m.date, s.text, NULL, s.start_sec FROM segments s "
    "JOIN meeting_basics m ON m.id = s.meeting_id WHERE s.id = ?1 AND m.deleted_at IS NULL";

// The excerpt of one match that the ranking pass did not give.
std::string one_snippet_sql() {
  return fmt::format("SELECT {} FROM segments_fts WHERE segments_fts MATCH ?1 AND rowid = ?2", kMarkedSnippet);
}

// Binds a LIKE pattern for every row a statement is stepped through:
// SQLite prepares a statement again on its next step whenever a LIKE's
// pattern is bound anew (the pattern may change its plan), so a loop binds
// only the values that change between rows.
void bind_pattern_once(db::Statement& stmt, int index, const std::string& pattern) { stmt.bind(index, pattern); }

// The substring search reads only the blocks of segments the text filter
// keeps, when it keeps at most this many; a text in more is common enough
// that the newest meetings fill the limit first.
constexpr size_t kMostFilteredBlocks = 64;
// The text filter is built on a connection (reading every segment once)
// only when a substring walk reads more meetings than this without filling
// its limit: common short words never need it.
constexpr size_t kMeetingsWalkedBeforeFiltering = 500;
// Once it is built, a walk of the newest meetings, as long as they hold at
// most this many segments, comes first: a text that common fills the limit
// there sooner than its postings are read.
constexpr int64_t kSegmentsWalkedBeforePostings = 1'000;

// Index hits are looked at best first; the ranking pass gives the excerpts
// of this many more than the limit (trashed meetings' hits are skipped).
constexpr int64_t kSpareRanked = 4;
constexpr int64_t kMostExcerptsPerPass = 1000;

constexpr std::string_view kLikeSelect = R"(
  SELECT s.meeting_id, m.title, m.date, s.text, s.text, s.start_sec
  FROM segments s
  JOIN meeting_basics m ON m.id = s.meeting_id)";

// The substring search over every meeting walks them newest first and
// stops once the limit is filled.
constexpr std::string_view kLiveMeetingsNewestFirstSql =
    "SELECT id, title, date FROM meeting_basics WHERE deleted_at IS NULL ORDER BY date DESC, id";

// Encrypted segments are never in the index (nor matched by LIKE, which
// would only see ciphertext): they are read meeting by meeting, decrypted
// and matched here. Both statements walk idx_segments_encrypted, so rows
// come in order without sorting the whole library.
constexpr std::string_view kEncryptedMeetingsSql =
    "SELECT id, title, date FROM meeting_basics WHERE deleted_at IS NULL "
    "AND id IN (SELECT meeting_id FROM segments WHERE text_nonce IS NOT NULL) ORDER BY date DESC, id";
constexpr std::string_view kMeetingSql = "SELECT id, title, date FROM meeting_basics WHERE id = ?1";
constexpr std::string_view kEncryptedOfMeetingSql =
    "SELECT text, text_nonce, start_sec FROM segments WHERE meeting_id = ?1 AND text_nonce IS NOT NULL "
    "ORDER BY start_sec ASC";

// The statements over plain rows. Once the file has the nonce column they
// skip encrypted rows, whose stored text is ciphertext.
struct PlainSql {
  std::string index_all, ranked_hit, index_one, like_of_meeting, like_of_block, like_ids_of_block, like_by_id, like_one;
  std::string ending_ids, live_like_by_id, segment_id_bounds, plain_count;
  std::string citation_index_head, citation_like_head;
};

PlainSql plain_sql(const db::ProtectedText& text) {
  const std::string plain = text.has_nonce_column() ? " AND s.text_nonce IS NULL" : "";
  return {
      .index_all = index_select() + " WHERE segments_fts MATCH ?1 AND m.deleted_at IS NULL" + plain +
                   " ORDER BY rank LIMIT ?2",
      .ranked_hit = std::string(kRankedHitSelect) + plain,
      // The meeting's segment ids bound the rows the index ranks (none
      // when it has no segment).
      .index_one = index_select() +
                   " WHERE segments_fts MATCH ?1 AND fts.rowid BETWEEN "
                   "coalesce((SELECT min(id) FROM segments WHERE meeting_id = ?2), 0) AND "
                   "coalesce((SELECT max(id) FROM segments WHERE meeting_id = ?2), -1) AND s.meeting_id = ?2" +
                   plain + " ORDER BY rank LIMIT ?3",
      .like_of_meeting = "SELECT s.text, s.start_sec FROM segments s WHERE s.meeting_id = ?1 AND s.text LIKE ?2 "
                         "ESCAPE '\\'" + plain,
      .like_of_block = "SELECT DISTINCT s.meeting_id FROM segments s WHERE s.id >= ?1 AND s.id < ?2 "
                       "AND s.text LIKE ?3 ESCAPE '\\'" + plain,
      .like_ids_of_block = "SELECT s.id FROM segments s WHERE s.id >= ?1 AND s.id < ?2 AND s.text LIKE ?3 ESCAPE '\\'" +
                           plain,
      .like_by_id = "SELECT s.meeting_id, s.text, s.start_sec FROM segments s WHERE s.id = ?1 AND s.text LIKE ?2 "
                    "ESCAPE '\\'" + plain,
      .like_one = std::string(kLikeSelect) + " WHERE s.text LIKE ?1 ESCAPE '\\' AND s.meeting_id = ?2" + plain +
                  " ORDER BY s.start_sec ASC LIMIT ?3",
      // The expression is idx_segments_text_ending's, which a file made
      // before it lacks: then the statement cannot be prepared.
      .ending_ids = "SELECT s.id FROM segments s INDEXED BY idx_segments_text_ending "
                    "WHERE lower(substr(s.text, -2)) = ?1" + plain,
      .live_like_by_id = "SELECT s.meeting_id, m.title, m.date, s.text, s.start_sec FROM segments s "
                         "JOIN meeting_basics m ON m.id = s.meeting_id WHERE s.id = ?1 AND m.deleted_at IS NULL "
                         "AND s.text LIKE ?2 ESCAPE '\\'" + plain,
      .segment_id_bounds = "SELECT (SELECT min(id) FROM segments WHERE meeting_id = ?1), "
                           "(SELECT max(id) FROM segments WHERE meeting_id = ?1)",
      // Both counts read an index whole (the encrypted rows' is partial).
      .plain_count = text.has_nonce_column()
                         ? "SELECT (SELECT count(*) FROM segments) - "
                           "(SELECT count(*) FROM segments WHERE text_nonce IS NOT NULL)"
                         : "SELECT count(*) FROM segments",
      .citation_index_head = "WITH ranked AS (SELECT s.meeting_id, s.start_sec, "
                             "ROW_NUMBER() OVER (PARTITION BY s.meeting_id ORDER BY rank) AS rn "
                             "FROM segments_fts fts JOIN segments s ON s.id = fts.rowid "
                             "WHERE segments_fts MATCH ?1" + plain + " AND s.meeting_id IN (",
      .citation_like_head = "WITH ranked AS (SELECT s.meeting_id, s.start_sec, "
                            "ROW_NUMBER() OVER (PARTITION BY s.meeting_id ORDER BY s.start_sec ASC) AS rn "
                            "FROM segments s WHERE s.text LIKE ?1 ESCAPE '\\'" + plain + " AND s.meeting_id IN (",
  };
}

constexpr std::string_view kCitationTail = ")) SELECT meeting_id, start_sec FROM ranked WHERE rn = 1";

// True when FTS5 refused the query text itself (syntax, an unknown column
// filter, an unterminated string), as opposed to a failure of the store.
bool is_query_syntax_error(const db::DbError& error) {
  if (error.kind != db::DbError::Kind::Sqlite || (error.code & 0xFF) != SQLITE_ERROR) return false;
  constexpr std::string_view kPrefixes[] = {"fts5: syntax error", "fts5: parser stack overflow",
                                            "unterminated string", "no such column: ", "unknown special query"};
  for (std::string_view prefix : kPrefixes) {
    if (error.text.starts_with(prefix)) return true;
  }
  return false;
}

// "%" + query + "%" where "\", "%" and "_" in the query stand for themselves
// under ESCAPE '\'.
std::string like_pattern(std::string_view query) {
  std::string out = "%";
  for (char c : query) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

// The excerpt with its markers turned into <mark> tags and everything else
// escaped. A stored text that itself holds a marker byte cannot be told
// apart from our markers, so it is shown whole and unhighlighted.
std::string render_snippet(std::string_view marked, std::string_view stored_text) {
  if (stored_text.find_first_of(std::string_view("\xFE\xFF", 2)) != std::string_view::npos) {
    return util::html_escape(stored_text);
  }
  std::string out;
  out.reserve(marked.size() + 16);
  for (char c : marked) {
    if (c == kMarkOpen) {
      out += "<mark>";
    } else if (c == kMarkClose) {
      out += "</mark>";
    } else {
      util::append_html_escaped(out, c);
    }
  }
  return out;
}

enum class Excerpt { Highlighted, WholeText };

SearchResult read_hit(const db::Statement& row, Excerpt excerpt) {
  SearchResult hit;
  hit.meeting_id = row.column_text(0);
  hit.meeting_title = row.column_opt_text(1);
  hit.meeting_date = row.column_opt_text(2);
  hit.segment_text = row.column_text(3);
  hit.snippet = excerpt == Excerpt::Highlighted ? render_snippet(row.column_text(4), hit.segment_text)
                                                : util::html_escape(hit.segment_text);
  hit.start_sec = row.column_double(5);
  return hit;
}

template <class... Args>
db::Result<std::vector<SearchResult>> run_hits(db::Connection& conn, std::string_view sql, Excerpt excerpt,
                                           const Args&... args) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(args...);
  std::vector<SearchResult> hits;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return hits;
    hits.push_back(read_hit(*stmt, excerpt));
  }
}

// Runs an index query with the query as typed; when FTS5 refuses it as an
// expression, once more with its terms quoted.
template <class Run>
auto with_quoted_retry(std::string_view query, Run&& run) -> decltype(run(query)) {
  auto first = run(query);
  if (first || !is_query_syntax_error(first.error())) return first;
  const std::string quoted = util::fts_match_all(query);
  return run(std::string_view(quoted));
}

bool too_short_for_index(std::string_view query) { return util::utf8_length(query) < kMinIndexChars; }

std::string citation_sql(std::string_view head, size_t id_count) {
  std::string sql(head);
  for (size_t i = 0; i < id_count; ++i) {
    if (i > 0) sql += ", ";
    sql += fmt::format("?{}", i + 2);
  }
  sql += kCitationTail;
  return sql;
}

db::Result<CitationOffsets> run_citations(db::Connection& conn, std::string_view head, std::string_view first_value,
                                      std::span<const std::string> meeting_ids) {
  auto stmt = conn.prepare(citation_sql(head, meeting_ids.size()));
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, first_value);
  for (size_t i = 0; i < meeting_ids.size(); ++i) stmt->bind(static_cast<int>(i + 2), meeting_ids[i]);
  CitationOffsets offsets;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return offsets;
    offsets[stmt->column_text(0)] = stmt->column_double(1);
  }
}

// What an encrypted segment's decrypted text must contain: every term
// (ASCII letters compared in either case).
using MatchTerms = std::vector<std::string>;

// The query's whitespace-separated terms with their double quotes dropped,
// as the index reads a list of words or quoted phrases.
MatchTerms terms_of(std::string_view query) {
  MatchTerms terms;
  for (std::string_view term : util::split_white_space(query)) {
    std::string word = util::ascii_lower(term);
    std::erase(word, '"');
    if (!word.empty()) terms.push_back(std::move(word));
  }
  return terms;
}

bool contains_all(std::string_view text, const MatchTerms& terms) {
  const std::string folded = util::ascii_lower(text);
  return std::all_of(terms.begin(), terms.end(),
                     [&](const std::string& term) { return folded.find(term) != std::string::npos; });
}

struct MeetingRef {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> date;
};

// A substring hit: its excerpt is the whole text, escaped for the page.
SearchResult whole_text_hit(const MeetingRef& meeting, std::string text, double start_sec) {
  std::string snippet = util::html_escape(text);
  return {meeting.id, meeting.title, meeting.date, std::move(text), std::move(snippet), start_sec};
}

// The meetings a statement yields (id, title, date).
template <class... Args>
db::Result<std::vector<MeetingRef>> read_meetings(db::Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(args...);
  std::vector<MeetingRef> meetings;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return meetings;
    meetings.push_back({stmt->column_text(0), stmt->column_opt_text(1), stmt->column_opt_text(2)});
  }
}

bool is_full(const std::vector<SearchResult>& hits, int64_t limit) {
  return limit >= 0 && static_cast<int64_t>(hits.size()) >= limit;
}

// Appends the meeting's encrypted segments whose text holds the terms,
// earliest first, until hits reaches limit (negative: no limit). An
// encrypted text that cannot be opened fails the search.
db::Result<void> add_meeting_hits(db::Connection& conn, const db::ProtectedText& text, const MeetingRef& meeting,
                              const MatchTerms& terms, int64_t limit, std::vector<SearchResult>& hits) {
  auto stmt = conn.prepare_cached(kEncryptedOfMeetingSql);
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, meeting.id);
  while (!is_full(hits, limit)) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto plain = text.open((*stmt)->column_text(0), (*stmt)->column_opt_text(1));
    if (!plain) return std::unexpected(plain.error());
    if (!contains_all(*plain, terms)) continue;
    std::string snippet = util::html_escape(*plain);
    hits.push_back({meeting.id, meeting.title, meeting.date, std::move(*plain), std::move(snippet),
                    (*stmt)->column_double(2)});
  }
  return {};
}

// Appends the matching encrypted segments of the meetings after the plain
// hits, up to the limit.
db::Result<std::vector<SearchResult>> add_encrypted_hits(db::Connection& conn, const db::ProtectedText& text,
                                                     const std::vector<MeetingRef>& meetings, const MatchTerms& terms,
                                                     int64_t limit, std::vector<SearchResult> hits) {
  for (const MeetingRef& meeting : meetings) {
    if (is_full(hits, limit)) break;
    if (auto added = add_meeting_hits(conn, text, meeting, terms, limit, hits); !added) {
      return std::unexpected(added.error());
    }
  }
  return hits;
}

// The encrypted hits of every meeting not in the trash (sql:
// kEncryptedMeetingsSql) or of one meeting (kMeetingSql), after the plain ones.
template <class... Args>
db::Result<std::vector<SearchResult>> with_encrypted_hits(db::Connection& conn, const db::ProtectedText& text,
                                                      const MatchTerms& terms, int64_t limit,
                                                      std::vector<SearchResult> hits, std::string_view sql,
                                                      const Args&... args) {
  if (!text.has_nonce_column() || terms.empty() || is_full(hits, limit)) return hits;
  auto meetings = read_meetings(conn, sql, args...);
  if (!meetings) return std::unexpected(meetings.error());
  return add_encrypted_hits(conn, text, *meetings, terms, limit, std::move(hits));
}

// The earliest encrypted segment holding the terms, for each listed meeting
// that offsets does not answer yet.
db::Result<CitationOffsets> add_encrypted_citations(db::Connection& conn, const db::ProtectedText& text,
                                                std::span<const std::string> meeting_ids, const MatchTerms& terms,
                                                CitationOffsets offsets) {
  if (!text.has_nonce_column() || terms.empty()) return offsets;
  for (const std::string& id : meeting_ids) {
    if (offsets.contains(id)) continue;
    std::vector<SearchResult> first;
    if (auto added = add_meeting_hits(conn, text, MeetingRef{id, {}, {}}, terms, 1, first); !added) {
      return std::unexpected(added.error());
    }
    if (!first.empty()) offsets[id] = first.front().start_sec;
  }
  return offsets;
}

// The marked excerpt of a ranked match: from the ranking pass, or else
// asked of the index.
db::Result<std::string> marked_snippet(db::Connection& conn, const SegmentRanking& ranking, std::string_view match,
                                   int64_t segment_id) {
  if (const std::string* kept = ranking.extra(segment_id)) return *kept;
  auto stmt = conn.prepare_cached(one_snippet_sql());
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind_all(match, segment_id);
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(row.error());
  return *row ? (*stmt)->column_text(0) : std::string();
}

// Appends the hits of the ranking's next matches until the limit is filled
// or the ranking runs out, counting the matches looked at.
db::Result<void> add_ranked_hits(db::Connection& conn, const PlainSql& sql, std::string_view match,
                                 SegmentRanking& ranking, int64_t limit, std::vector<SearchResult>& hits,
                                 size_t& looked_at) {
  while (!is_full(hits, limit)) {
    auto next = ranking.next();
    if (!next) break;
    ++looked_at;
    auto stmt = conn.prepare_cached(sql.ranked_hit);
    if (!stmt) return std::unexpected(stmt.error());
    (*stmt)->bind(1, next->segment_id);
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) continue;  // in the trash, or encrypted since
    SearchResult hit = read_hit(**stmt, Excerpt::WholeText);
    auto marked = marked_snippet(conn, ranking, match, next->segment_id);
    if (!marked) return std::unexpected(marked.error());
    hit.snippet = render_snippet(*marked, hit.segment_text);
    hits.push_back(std::move(hit));
  }
  return {};
}

// The best index hits over every meeting not in the trash, in the order of
// "ORDER BY rank LIMIT limit". Matches are ranked in memory and looked at
// best first until the limit is filled; only a limit of none or 0, or a
// file that cannot be ranked in memory, goes to the plain statement. The
// ranking is first asked for the best few matches alone; when the trash
// (or encryption) takes so many of them that the limit is not filled, it
// is asked again for every match, and the ones already looked at, which
// come first there too, are skipped.
db::Result<std::vector<SearchResult>> index_hits_all(db::Connection& conn, const PlainSql& sql, std::string_view match,
                                                 int64_t limit) {
  if (limit <= 0) return run_hits(conn, sql.index_all, Excerpt::Highlighted, match, limit);
  std::optional<db::Transaction> read;  // the rankings and the hits see one snapshot
  if (!conn.in_transaction()) {
    auto begun = db::Transaction::begin(conn, db::Transaction::Mode::Deferred);
    if (!begun) return std::unexpected(begun.error());
    read.emplace(std::move(*begun));
  }
  std::vector<SearchResult> hits;
  size_t looked_at = 0;
  for (const bool best_first : {true, false}) {
    const RankOptions options{.extra = kMarkedSnippet,
                              .keep = static_cast<size_t>(std::min(limit, kMostExcerptsPerPass) + kSpareRanked),
                              .best_first = best_first,
                              .excerpt = kMarkedExcerpt};
    auto ranking = rank_segment_matches(conn, match, options);
    if (!ranking) return std::unexpected(ranking.error());
    if (!*ranking) return run_hits(conn, sql.index_all, Excerpt::Highlighted, match, limit);
    for (size_t skipped = 0; skipped < looked_at; ++skipped) (void)(*ranking)->next();
    auto added = add_ranked_hits(conn, sql, match, **ranking, limit, hits, looked_at);
    if (!added) return std::unexpected(added.error());
    if (is_full(hits, limit) || !(*ranking)->partial()) break;
  }
  return hits;
}

// The meetings whose plain segments match the pattern, when the text filter
// narrows them to a few blocks of segments; nullopt when it cannot.
db::Result<std::optional<std::unordered_set<std::string>>> meetings_matching(db::Connection& conn, const PlainSql& sql,
                                                                         std::string_view query,
                                                                         const std::string& pattern) {
  using Meetings = std::optional<std::unordered_set<std::string>>;
  auto blocks = SegmentTextFilter::of(conn).blocks_that_may_hold(conn, query, kMostFilteredBlocks);
  if (!blocks) return std::unexpected(blocks.error());
  if (!*blocks) return Meetings();
  auto stmt = conn.prepare_cached(sql.like_of_block);
  if (!stmt) return std::unexpected(stmt.error());
  std::unordered_set<std::string> meetings;
  bind_pattern_once(**stmt, 3, pattern);
  for (int64_t block : **blocks) {
    (*stmt)->reset();
    (*stmt)->bind_all(block * kSegmentBlockSize, (block + 1) * kSegmentBlockSize);
    for (;;) {
      auto row = (*stmt)->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      meetings.insert((*stmt)->column_text(0));
    }
  }
  return Meetings(std::move(meetings));
}

// The substring walk: meetings not in the trash, newest first, each one's
// matching plain segments, until the limit is filled. Only the meetings in
// `only` are read when it is given, and the walk stops after the last of
// them. nullopt when more than `budget` meetings would be read (none: no
// bound), or when reading the next meeting would take the segments read
// past `segment_budget` (counted by the filter's per-meeting counts). The
// meetings come from `live` (the filter's copy, read in this snapshot)
// when given, else from the file.
struct SegmentBudget {
  const SegmentTextFilter* filter;
  int64_t segments;
};

db::Result<std::optional<std::vector<SearchResult>>> walk_meetings(db::Connection& conn, const PlainSql& sql,
                                                               const std::string& pattern, int64_t limit,
                                                               const std::unordered_set<std::string>* only,
                                                               std::optional<size_t> budget,
                                                               const SegmentTextFilter::LiveMeetings* live,
                                                               std::optional<SegmentBudget> segment_budget = {}) {
  using Walked = std::optional<std::vector<SearchResult>>;
  std::vector<SearchResult> hits;
  if (only != nullptr && only->empty()) return Walked(std::move(hits));
  auto segments = conn.prepare_cached(sql.like_of_meeting);
  if (!segments) return std::unexpected(segments.error());
  bind_pattern_once(**segments, 2, pattern);
  std::optional<db::Statement> meetings;
  if (live == nullptr) {
    auto prepared = conn.prepare(kLiveMeetingsNewestFirstSql);
    if (!prepared) return std::unexpected(prepared.error());
    meetings.emplace(std::move(*prepared));
  }
  size_t next_live = 0;
  uint32_t slot = SegmentTextFilter::kNoMeeting;
  // The next meeting of the walk; nullopt after the last.
  auto next_meeting = [&]() -> db::Result<std::optional<MeetingRef>> {
    if (live != nullptr) {
      if (next_live == live->newest_first.size()) return std::optional<MeetingRef>();
      const SegmentTextFilter::LiveMeeting& m = live->newest_first[next_live++];
      slot = m.slot;
      return std::optional<MeetingRef>(MeetingRef{m.id, m.title, m.date});
    }
    auto row = meetings->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<MeetingRef>();
    return std::optional<MeetingRef>(
        MeetingRef{meetings->column_text(0), meetings->column_opt_text(1), meetings->column_opt_text(2)});
  };
  size_t left = only != nullptr ? only->size() : 0;
  size_t read = 0;
  while (!is_full(hits, limit)) {
    if (only != nullptr && left == 0) break;
    auto meeting = next_meeting();
    if (!meeting) {
      (*segments)->reset();
      return std::unexpected(meeting.error());
    }
    if (!*meeting) break;
    const MeetingRef& ref = **meeting;
    if (only != nullptr && !only->contains(ref.id)) continue;
    if (budget && read++ == *budget) {
      (*segments)->reset();
      return Walked();
    }
    if (segment_budget && live != nullptr) {
      segment_budget->segments -= segment_budget->filter->segments_of_slot(slot);
      if (segment_budget->segments < 0) {
        (*segments)->reset();
        return Walked();
      }
    }
    --left;
    (*segments)->reset();
    (*segments)->bind(1, ref.id);
    while (!is_full(hits, limit)) {
      auto row = (*segments)->step();
      if (!row) {
        (*segments)->reset();
        return std::unexpected(row.error());
      }
      if (!*row) break;
      hits.push_back(whole_text_hit(ref, (*segments)->column_text(0), (*segments)->column_double(1)));
    }
  }
  (*segments)->reset();
  return Walked(std::move(hits));
}

// A query of two characters is below the trigram index's reach as a query,
// but every place it occurs is the start of a trigram the index holds,
// except at the very end of a text. The rows of the index's terms that
// start with the pair (read from its pages in one pass over each piece)
// and the filter's exact list of text endings give every segment that can
// hold it. The filter knows each segment's meeting and the live meetings'
// order, so the candidates are put in the walk's order (newest meeting
// first, within a meeting by segment id) in memory, and only those that
// fill the limit are read and checked with LIKE as the walk checks them. A
// pair in more segments than this is common enough that the walk fills the
// limit from the newest meetings sooner than its postings are read.
constexpr int64_t kMostPairPostings = 60'000;
constexpr size_t kMostPairEndingBlocks = 8;
constexpr std::string_view kPairTermsTable = "quil_segments_fts_term_rows";

// Whether the index folds the pair's characters as LIKE compares them:
// ASCII (folded alike) and the CJK and kana ranges, which have no case.
bool pair_folds_like_index(std::string_view query) {
  for (size_t at = 0; at < query.size();) {
    const size_t size = util::utf8_char_size(query, at);
    if (size == 0) return false;
    const auto lead = static_cast<unsigned char>(query[at]);
    if (size == 1) {
      if (lead == 0 || lead >= 0x80) return false;
    } else if (size != 3 || lead < 0xE3 || lead > 0xE9) {  // U+3000 to U+9FFF
      return false;
    }
    at += size;
  }
  return true;
}

db::Result<void> ensure_pair_terms_table(db::Connection& conn) {
  return conn.exec_batch(fmt::format(
      "CREATE VIRTUAL TABLE IF NOT EXISTS temp.{} USING fts5vocab(main, segments_fts, row)", kPairTermsTable));
}

// The index's terms that start with the pair (lower-cased as the index
// folds ASCII); nullopt once their postings pass kMostPairPostings.
db::Result<std::optional<std::vector<std::string>>> pair_terms(db::Connection& conn, std::string_view query) {
  using Terms = std::optional<std::vector<std::string>>;
  if (auto made = ensure_pair_terms_table(conn); !made) return std::unexpected(made.error());
  std::string low = util::ascii_lower(query);
  std::string high = low;
  high.back() = static_cast<char>(static_cast<unsigned char>(high.back()) + 1);  // never 0xFF in UTF-8
  auto stmt = conn.prepare_cached(
      fmt::format("SELECT term, doc FROM temp.{} WHERE term >= ?1 AND term < ?2", kPairTermsTable));
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind_all(low, high);
  std::vector<std::string> terms;
  int64_t postings = 0;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) {
      (*stmt)->reset();
      return std::unexpected(row.error());
    }
    if (!*row) break;
    postings += (*stmt)->column_int(1);
    if (postings > kMostPairPostings) {
      (*stmt)->reset();
      return Terms();
    }
    terms.push_back((*stmt)->column_text(0));
  }
  (*stmt)->reset();
  return Terms(std::move(terms));
}

// Sorts ids ascending: by 11 bits at a time from the lowest (counts that
// stay in the cache), over the bits the largest uses, when none is
// negative (row ids never are).
void sort_ids(std::vector<int64_t>& ids) {
  if (ids.size() < 256 || std::ranges::any_of(ids, [](int64_t id) { return id < 0; })) {
    std::ranges::sort(ids);
    return;
  }
  constexpr int kDigitBits = 11;
  constexpr uint64_t kDigitMask = (uint64_t{1} << kDigitBits) - 1;
  const auto largest = static_cast<uint64_t>(std::ranges::max(ids));
  std::vector<int64_t> other(ids.size());
  std::array<uint32_t, size_t{1} << kDigitBits> starts{};
  for (int shift = 0; shift < 64 && (largest >> shift) != 0; shift += kDigitBits) {
    starts.fill(0);
    for (int64_t id : ids) ++starts[(static_cast<uint64_t>(id) >> shift) & kDigitMask];
    uint32_t sum = 0;
    for (uint32_t& start : starts) sum += std::exchange(start, sum);
    for (int64_t id : ids) other[starts[(static_cast<uint64_t>(id) >> shift) & kDigitMask]++] = id;
    ids.swap(other);
  }
}

// The ids of the segments that can hold the pair, ascending and each once:
// the rows of the index's terms that start with it, straight from its pages
// (through FTS5's list of its terms when the index is in a shape the reader
// does not know), and those of the blocks holding a text that ends with it.
// nullopt when the pair is in too many rows.
db::Result<std::optional<std::vector<int64_t>>> pair_candidate_ids(db::Connection& conn, const PlainSql& sql,
                                                                   std::string_view query, const std::string& pattern,
                                                                   const std::vector<int64_t>& ending_blocks) {
  using Ids = std::optional<std::vector<int64_t>>;
  // Put in ascending order before their meetings are looked up: the
  // filter's per-segment meetings are then read in order, not at random.
  std::vector<int64_t> ids;
  auto take = [&](int64_t id) { ids.push_back(id); };
  auto prefixed = read_prefix_rows(conn, util::ascii_lower(query), kMostPairPostings, take);
  if (!prefixed) return std::unexpected(prefixed.error());
  if (*prefixed == PrefixRows::TooMany) return Ids();
  if (*prefixed == PrefixRows::Unknown) {
    auto terms = pair_terms(conn, query);
    if (!terms) return std::unexpected(terms.error());
    if (!*terms) return Ids();
    auto listed = rows_holding_any(conn, **terms);
    if (!listed) return std::unexpected(listed.error());
    ids = std::move(*listed);
  }
  auto in_block = conn.prepare_cached(sql.like_ids_of_block);
  if (!in_block) return std::unexpected(in_block.error());
  bind_pattern_once(**in_block, 3, pattern);
  for (int64_t block : ending_blocks) {
    (*in_block)->reset();
    (*in_block)->bind_all(block * kSegmentBlockSize, (block + 1) * kSegmentBlockSize);
    for (;;) {
      auto row = (*in_block)->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      take((*in_block)->column_int(0));
    }
  }
  (*in_block)->reset();
  sort_ids(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return Ids(std::move(ids));
}

// A candidate in the walk's order: (position of its meeting in the walk,
// segment id).
using PlacedCandidate = std::pair<uint32_t, int64_t>;

// The candidates of live meetings' plain segments, each with its meeting's
// position in the walk, in the order of ids; nullopt when the filter names
// a meeting its live list does not know.
std::optional<std::vector<PlacedCandidate>> place_in_walk(SegmentTextFilter& filter,
                                                          const std::vector<uint32_t>& position_of_slot,
                                                          const std::vector<int64_t>& ids) {
  std::vector<PlacedCandidate> placed;
  placed.reserve(ids.size());
  int64_t slots_block = -1;
  std::span<const uint32_t> slots;
  for (int64_t id : ids) {
    if (const int64_t block = segment_block_of(id); block != slots_block) {
      slots = filter.meeting_slots_of_block(block);
      slots_block = block;
    }
    const auto offset = static_cast<size_t>(id & (kSegmentBlockSize - 1));
    if (offset >= slots.size()) continue;  // no plain segment the filter read: the walk skips it too
    const uint32_t slot = slots[offset];
    if (slot == SegmentTextFilter::kNoMeeting) continue;  // no meeting, or not a plain segment
    if (slot >= position_of_slot.size()) return std::nullopt;
    if (const uint32_t position = position_of_slot[slot]; position != SegmentTextFilter::kNotLive) {
      placed.emplace_back(position, id);
    }
  }
  return placed;
}

// The hits among the placed candidates, read and checked with LIKE in the
// walk's order until the limit is full; nullopt when a segment's meeting is
// not the one the filter placed it with.
db::Result<std::optional<std::vector<SearchResult>>> read_placed_hits(
    db::Connection& conn, const PlainSql& sql, const std::string& pattern,
    const std::vector<SegmentTextFilter::LiveMeeting>& newest_first, std::vector<PlacedCandidate>& placed,
    int64_t limit) {
  using Hits = std::optional<std::vector<SearchResult>>;
  // Only the first candidates in the walk's order are read, so only those
  // are put in order, more at a time should some not match.
  size_t ordered = 0;
  auto order_more = [&] {
    const size_t wanted = limit >= 0 ? static_cast<size_t>(limit) + kSpareRanked : placed.size();
    const size_t upto = std::min(placed.size(), std::max(2 * ordered, wanted));
    const auto from = placed.begin() + static_cast<ptrdiff_t>(ordered), to = placed.begin() + static_cast<ptrdiff_t>(upto);
    std::nth_element(from, to, placed.end());
    std::sort(from, to);
    ordered = upto;
  };
  auto by_id = conn.prepare_cached(sql.like_by_id);
  if (!by_id) return std::unexpected(by_id.error());
  std::vector<SearchResult> hits;
  bind_pattern_once(**by_id, 2, pattern);
  for (size_t at = 0; at < placed.size() && !is_full(hits, limit); ++at) {
    if (at == ordered) order_more();
    const auto [position, id] = placed[at];
    (*by_id)->reset();
    (*by_id)->bind(1, id);
    auto row = (*by_id)->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) continue;
    const SegmentTextFilter::LiveMeeting& meeting = newest_first[position];
    if ((*by_id)->column_text(0) != meeting.id) {  // never: the filter read the segment in this snapshot
      (*by_id)->reset();
      return Hits();
    }
    hits.push_back(whole_text_hit({meeting.id, meeting.title, meeting.date}, (*by_id)->column_text(1),
                                  (*by_id)->column_double(2)));
  }
  (*by_id)->reset();
  return Hits(std::move(hits));
}

// nullopt when the pair is too common, or of characters the index folds
// otherwise than LIKE, for this path.
db::Result<std::optional<std::vector<SearchResult>>> pair_hits_all(db::Connection& conn, const PlainSql& sql,
                                                               std::string_view query, const std::string& pattern,
                                                               int64_t limit) {
  using Hits = std::optional<std::vector<SearchResult>>;
  if (util::utf8_length(query) != 2 || !pair_folds_like_index(query)) return Hits();
  // The filter's answer below brings it up to date; its count of plain
  // segments must then be the index's, or the index lacks (or holds stale)
  // rows behind the triggers' back and only LIKE can tell.
  SegmentTextFilter& filter = SegmentTextFilter::of(conn);
  auto endings = filter.blocks_ending_with(conn, query, kMostPairEndingBlocks);
  if (!endings) return std::unexpected(endings.error());
  if (!*endings) return Hits();
  auto indexed = indexed_segment_rows(conn);
  if (!indexed) return std::unexpected(indexed.error());
  if (*indexed != filter.plain_segments()) return Hits();
  auto live = filter.live_meetings(conn);
  if (!live) return std::unexpected(live.error());
  auto ids = pair_candidate_ids(conn, sql, query, pattern, **endings);
  if (!ids) return std::unexpected(ids.error());
  if (!*ids) return Hits();
  auto placed = place_in_walk(filter, (*live)->position_of_slot, **ids);
  if (!placed) return Hits();
  return read_placed_hits(conn, sql, pattern, (*live)->newest_first, *placed, limit);
}

// The number of plain segments, kept per connection until the segments
// change (counting reads an index whole, about 10 ms per million): a file
// that changed is checked by a digest of its block versions, which move
// with every write of a segment, whoever makes it.
struct KeptPlainSegmentCount {
  FileChangeWatch watch;
  std::optional<uint64_t> digest;  // of the block versions counted at; none without them
  std::optional<int64_t> count;
};

db::Result<std::optional<uint64_t>> segment_versions_digest(db::Connection& conn) {
  auto versions = read_segment_block_versions(conn);
  if (!versions) return std::unexpected(versions.error());
  if (!*versions) return std::optional<uint64_t>();
  std::vector<std::pair<int64_t, int64_t>> by_block((*versions)->begin(), (*versions)->end());
  std::sort(by_block.begin(), by_block.end());
  uint64_t digest = 0xcbf29ce484222325ULL;
  auto mix = [&](int64_t value) {
    digest ^= static_cast<uint64_t>(value);
    digest *= 0x100000001b3ULL;
    digest ^= digest >> 29;
  };
  for (const auto& [block, version] : by_block) {
    mix(block);
    mix(version);
  }
  return std::optional<uint64_t>(digest);
}

db::Result<int64_t> plain_segment_count(db::Connection& conn, const PlainSql& sql) {
  KeptPlainSegmentCount& kept = conn.attachment<KeptPlainSegmentCount>();
  auto unchanged = kept.watch.unchanged(conn);
  if (!unchanged) return std::unexpected(unchanged.error());
  if (*unchanged && kept.count) return *kept.count;
  auto digest = segment_versions_digest(conn);
  if (!digest) return std::unexpected(digest.error());
  const bool writing = sqlite3_txn_state(conn.raw(), "main") == SQLITE_TXN_WRITE;
  if (kept.count && *digest && kept.digest == *digest && !writing) {
    kept.watch.note();
    return *kept.count;
  }
  kept.count.reset();
  auto stmt = conn.prepare_cached(sql.plain_count);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = (*stmt)->step();
  const int64_t count = row && *row ? (*stmt)->column_int(0) : 0;
  (*stmt)->reset();
  if (!row) return std::unexpected(row.error());
  // What a write transaction of this connection changed may yet be rolled back.
  if (writing) return count;
  kept.count = count;
  kept.digest = *digest;
  kept.watch.note();
  return count;
}

// Without the text filter (quil-mcp, which never builds it, or the app
// before start-up has), a pair is still read from the index's terms that
// start with it and, for the one place no trigram starts with it, from
// idx_segments_text_ending (each text's last two characters, ASCII folded
// as LIKE folds it). A pair in more rows than this is common enough that
// the walk of the newest meetings fills the limit sooner.
constexpr int64_t kMostUnfilteredPairRows = 20'000;

// The candidates' meetings are not in memory here. The walk's order is
// taken from the live meetings, newest first: each meeting's first and
// last segment ids bound the candidates it can hold (two index seeks), and
// only those are read. A rare pair would make that visit every meeting, so
// once the meetings visited outnumber the candidates, every candidate is
// read with its meeting instead and put in order in memory.
db::Result<std::vector<SearchResult>> read_pair_candidates(db::Connection& conn, const PlainSql& sql,
                                                       const std::vector<int64_t>& ids, const std::string& pattern,
                                                       int64_t limit) {
  struct Match {
    int64_t id;
    SearchResult hit;
  };
  std::vector<Match> matches;
  auto by_id = conn.prepare_cached(sql.live_like_by_id);
  if (!by_id) return std::unexpected(by_id.error());
  bind_pattern_once(**by_id, 2, pattern);
  for (int64_t id : ids) {
    (*by_id)->reset();
    (*by_id)->bind(1, id);
    auto row = (*by_id)->step();
    if (!row) {
      (*by_id)->reset();
      return std::unexpected(row.error());
    }
    if (!*row) continue;
    const MeetingRef meeting{(*by_id)->column_text(0), (*by_id)->column_opt_text(1), (*by_id)->column_opt_text(2)};
    matches.push_back({id, whole_text_hit(meeting, (*by_id)->column_text(3), (*by_id)->column_double(4))});
  }
  (*by_id)->reset();
  // The walk's order: newest meeting first (a NULL date last, equal dates
  // by id, as SQLite compares text), within a meeting by segment id.
  auto walk_order = [](const Match& a, const Match& b) {
    const std::optional<std::string>&da = a.hit.meeting_date, &db = b.hit.meeting_date;
    if (da.has_value() != db.has_value()) return da.has_value();
    if (da && *da != *db) return *da > *db;
    if (a.hit.meeting_id != b.hit.meeting_id) return a.hit.meeting_id < b.hit.meeting_id;
    return a.id < b.id;
  };
  const size_t kept = limit >= 0 ? std::min(matches.size(), static_cast<size_t>(limit)) : matches.size();
  std::partial_sort(matches.begin(), matches.begin() + static_cast<ptrdiff_t>(kept), matches.end(), walk_order);
  std::vector<SearchResult> hits;
  hits.reserve(kept);
  for (size_t at = 0; at < kept; ++at) hits.push_back(std::move(matches[at].hit));
  return hits;
}

// nullopt when the meetings visited outnumber the candidates.
db::Result<std::optional<std::vector<SearchResult>>> walk_pair_candidates(db::Connection& conn, const PlainSql& sql,
                                                                      const std::vector<int64_t>& ids,
                                                                      const std::string& pattern, int64_t limit) {
  using Walked = std::optional<std::vector<SearchResult>>;
  auto meetings = conn.prepare_cached(kLiveMeetingsNewestFirstSql);
  if (!meetings) return std::unexpected(meetings.error());
  auto bounds = conn.prepare_cached(sql.segment_id_bounds);
  if (!bounds) return std::unexpected(bounds.error());
  auto by_id = conn.prepare_cached(sql.like_by_id);
  if (!by_id) return std::unexpected(by_id.error());
  bind_pattern_once(**by_id, 2, pattern);
  auto done = [&](db::Result<Walked> out) {
    (*meetings)->reset();
    (*bounds)->reset();
    (*by_id)->reset();
    return out;
  };
  std::vector<SearchResult> hits;
  size_t visited = 0;
  while (!is_full(hits, limit)) {
    auto row = (*meetings)->step();
    if (!row) return done(std::unexpected(row.error()));
    if (!*row) break;
    if (++visited > ids.size()) return done(Walked());
    const MeetingRef ref{(*meetings)->column_text(0), (*meetings)->column_opt_text(1), (*meetings)->column_opt_text(2)};
    (*bounds)->reset();
    (*bounds)->bind(1, ref.id);
    auto bounded = (*bounds)->step();
    if (!bounded) return done(std::unexpected(bounded.error()));
    if (!*bounded || (*bounds)->column_type(0) == SQLITE_NULL) continue;  // no segment
    const int64_t first = (*bounds)->column_int(0), last = (*bounds)->column_int(1);
    for (auto at = std::ranges::lower_bound(ids, first); at != ids.end() && *at <= last && !is_full(hits, limit); ++at) {
      (*by_id)->reset();
      (*by_id)->bind(1, *at);
      auto found = (*by_id)->step();
      if (!found) return done(std::unexpected(found.error()));
      // Another meeting's segment between this one's first and last.
      if (!*found || (*by_id)->column_text(0) != ref.id) continue;
      hits.push_back(whole_text_hit(ref, (*by_id)->column_text(1), (*by_id)->column_double(2)));
    }
  }
  return done(Walked(std::move(hits)));
}

// nullopt when this path cannot answer as the walk would: the pair is too
// common, of characters the index folds otherwise than LIKE, the file has
// no index of text endings, or the index's rows are not the plain
// segments (rows changed behind its triggers' back, which only LIKE sees).
db::Result<std::optional<std::vector<SearchResult>>> pair_hits_unfiltered(db::Connection& conn, const PlainSql& sql,
                                                                      std::string_view query,
                                                                      const std::string& pattern, int64_t limit) {
  using Hits = std::optional<std::vector<SearchResult>>;
  if (util::utf8_length(query) != 2 || !pair_folds_like_index(query)) return Hits();
  auto endings = conn.prepare_cached(sql.ending_ids);
  if (!endings) return Hits();  // a file without the index of endings
  const std::string folded = util::ascii_lower(query);
  std::vector<int64_t> ids;
  auto prefixed = read_prefix_rows(conn, folded, kMostUnfilteredPairRows, [&](int64_t id) { ids.push_back(id); });
  if (!prefixed) return std::unexpected(prefixed.error());
  if (*prefixed != PrefixRows::Read) return Hits();
  (*endings)->bind(1, folded);
  for (;;) {
    auto row = (*endings)->step();
    if (!row) {
      (*endings)->reset();
      return std::unexpected(row.error());
    }
    if (!*row) break;
    if (std::ssize(ids) == kMostUnfilteredPairRows) {
      (*endings)->reset();
      return Hits();
    }
    ids.push_back((*endings)->column_int(0));
  }
  (*endings)->reset();
  auto indexed = indexed_segment_rows(conn);
  if (!indexed) return std::unexpected(indexed.error());
  auto plain = plain_segment_count(conn, sql);
  if (!plain) return std::unexpected(plain.error());
  if (*indexed != *plain) return Hits();
  sort_ids(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (limit >= 0) {
    auto walked = walk_pair_candidates(conn, sql, ids, pattern, limit);
    if (!walked) return std::unexpected(walked.error());
    if (*walked) return Hits(std::move(**walked));
  }
  auto read = read_pair_candidates(conn, sql, ids, pattern, limit);
  if (!read) return std::unexpected(read.error());
  return Hits(std::move(*read));
}

// Substring hits over every meeting not in the trash, newest meeting first.
// A text the newest meetings hold fills the limit after a short walk. Once
// that walk runs long (or when the connection's text filter is built
// already), the filter says which meetings hold the text, and only those
// are read.
db::Result<std::vector<SearchResult>> like_hits_all(db::Connection& conn, const PlainSql& sql, std::string_view query,
                                                int64_t limit) {
  std::optional<db::Transaction> read;  // the filter and the walk see one snapshot
  if (!conn.in_transaction()) {
    // Made outside the read transaction, whose end (a rollback) would drop
    // it again: the connection would then read its whole schema anew and
    // prepare every cached statement again on the next search.
    if (util::utf8_length(query) == 2) {
      if (auto made = ensure_pair_terms_table(conn); !made) return std::unexpected(made.error());
    }
    auto begun = db::Transaction::begin(conn, db::Transaction::Mode::Deferred);
    if (!begun) return std::unexpected(begun.error());
    read.emplace(std::move(*begun));
  }
  const std::string pattern = like_pattern(query);
  SegmentTextFilter& filter = SegmentTextFilter::of(conn);
  if (!filter.built()) {
    auto paired = pair_hits_unfiltered(conn, sql, query, pattern, limit);
    if (!paired) return std::unexpected(paired.error());
    if (*paired) return std::move(**paired);
    auto walked = walk_meetings(conn, sql, pattern, limit, nullptr, kMeetingsWalkedBeforeFiltering, nullptr);
    if (!walked) return std::unexpected(walked.error());
    if (*walked) return std::move(**walked);
  }
  // With the filter comes its copy of the meetings' order: a walk then
  // sorts no meetings.
  auto live_of_filter = [&]() -> db::Result<const SegmentTextFilter::LiveMeetings*> {
    if (!filter.built()) return nullptr;
    return filter.live_meetings(conn);
  };
  bool pair_tried = false;
  if (filter.built()) {
    // A pair in few enough segments is read from the index's terms: the
    // walk below would read hundreds of segments for each hit.
    auto paired = pair_hits_all(conn, sql, query, pattern, limit);
    if (!paired) return std::unexpected(paired.error());
    if (*paired) return std::move(**paired);
    pair_tried = true;
    auto live = live_of_filter();
    if (!live) return std::unexpected(live.error());
    // A text in many segments fills the limit from the newest meetings
    // sooner than its postings are read.
    auto walked = walk_meetings(conn, sql, pattern, limit, nullptr, std::nullopt, *live,
                                SegmentBudget{&filter, kSegmentsWalkedBeforePostings});
    if (!walked) return std::unexpected(walked.error());
    if (*walked) return std::move(**walked);
  }
  if (!pair_tried) {
    auto paired = pair_hits_all(conn, sql, query, pattern, limit);
    if (!paired) return std::unexpected(paired.error());
    if (*paired) return std::move(**paired);
  }
  auto matching = meetings_matching(conn, sql, query, pattern);
  if (!matching) return std::unexpected(matching.error());
  auto live = live_of_filter();
  if (!live) return std::unexpected(live.error());
  auto walked = walk_meetings(conn, sql, pattern, limit, *matching ? &**matching : nullptr, std::nullopt, *live);
  if (!walked) return std::unexpected(walked.error());
  return std::move(**walked);
}

// Whether the index's finding nothing for query tells that LIKE finds
// nothing either, without the connection's text filter (whose first use
// reads every segment's text: about a second on a million segments, which
// quil-mcp, never building it, would pay at its first search for a word
// nobody said). The index reads text of three characters or more, quoted
// whole, as one phrase of its trigrams, spaces and punctuation included, and
// folds case wider than LIKE: it finds every row LIKE finds, as long as it
// holds every plain segment (its row count is the segments', else rows
// changed behind the triggers' back and only LIKE can tell). A query of
// letters and digits alone was that phrase already; any other is asked once
// more, quoted whole, since as typed it may have read as an expression of
// another meaning.
db::Result<bool> index_answers_like(db::Connection& conn, const PlainSql& sql, std::string_view query) {
  if (SegmentTextFilter::of(conn).built()) return false;
  const bool one_word = std::ranges::all_of(query, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
  if (!one_word) {
    std::string phrase = "\"";
    for (const char c : query) phrase += c == '"' ? std::string("\"\"") : std::string(1, c);
    phrase += '"';
    auto stmt = conn.prepare_cached("SELECT 1 FROM segments_fts WHERE segments_fts MATCH ?1 LIMIT 1");
    if (!stmt) return std::unexpected(stmt.error());
    (*stmt)->bind(1, phrase);
    auto row = (*stmt)->step();
    (*stmt)->reset();
    if (!row) return std::unexpected(row.error());
    if (*row) return false;
  }
  auto indexed = indexed_segment_rows(conn);
  if (!indexed) return std::unexpected(indexed.error());
  auto plain = plain_segment_count(conn, sql);
  if (!plain) return std::unexpected(plain.error());
  return *indexed == *plain;
}

db::Result<std::vector<SearchResult>> search_plain_all(db::Connection& conn, const PlainSql& sql, std::string_view query,
                                                   int64_t limit) {
  if (!too_short_for_index(query)) {
    auto hits = with_quoted_retry(query, [&](std::string_view match) { return index_hits_all(conn, sql, match, limit); });
    if (!hits || !hits->empty()) return hits;
    auto answered = index_answers_like(conn, sql, query);
    if (!answered) return std::unexpected(answered.error());
    if (*answered) return hits;
  }
  return like_hits_all(conn, sql, query, limit);
}

db::Result<std::vector<SearchResult>> search_plain_one(db::Connection& conn, const PlainSql& sql, std::string_view meeting_id,
                                                   std::string_view query, int64_t limit) {
  if (!too_short_for_index(query)) {
    auto hits = with_quoted_retry(query, [&](std::string_view match) {
      return run_hits(conn, sql.index_one, Excerpt::Highlighted, match, meeting_id, limit);
    });
    if (!hits || !hits->empty()) return hits;
  }
  return run_hits(conn, sql.like_one, Excerpt::WholeText, like_pattern(query), meeting_id, limit);
}

// A question is never an expression: its words go to the index quoted (a
// question without spaces is one quoted phrase), and whatever keeps the
// index from answering, an error of any kind included, leaves the offsets
// to the substring pass.
db::Result<CitationOffsets> plain_citations(db::Connection& conn, const PlainSql& sql, std::span<const std::string> meeting_ids,
                                        std::string_view query) {
  if (!too_short_for_index(query)) {
    auto offsets = run_citations(conn, sql.citation_index_head, util::fts_match_all(query), meeting_ids);
    if (offsets && !offsets->empty()) return offsets;
  }
  return run_citations(conn, sql.citation_like_head, like_pattern(query), meeting_ids);
}

CommandResult to_command_result(db::Result<std::vector<SearchResult>> hits) {
  if (!hits) return std::unexpected(command_error(hits.error()).prefixed("Search failed: "));
  OrderedJson out = OrderedJson::array();
  for (const SearchResult& hit : *hits) out.push_back(hit);
  return out;
}

}  // namespace

void to_json(OrderedJson& out, const SearchResult& hit) {
  out = OrderedJson::object();
  QUIL_JSON_ADD_FIELDS(out, hit, meeting_id, meeting_title, meeting_date, segment_text, snippet, start_sec);
}

db::Result<void> count_plain_segments(db::Connection& conn) {
  const db::ProtectedText text(conn, db::ProtectedColumn::SegmentText);
  auto counted = plain_segment_count(conn, plain_sql(text));
  if (!counted) return std::unexpected(counted.error());
  return {};
}

db::Result<std::vector<SearchResult>> search_transcripts(db::Connection& conn, std::string_view query, int64_t limit) {
  const std::string_view trimmed = util::trim_white_space(query);
  if (trimmed.empty()) return std::vector<SearchResult>{};
  const db::ProtectedText text(conn, db::ProtectedColumn::SegmentText);
  auto hits = search_plain_all(conn, plain_sql(text), trimmed, limit);
  if (!hits) return hits;
  return with_encrypted_hits(conn, text, terms_of(trimmed), limit, std::move(*hits), kEncryptedMeetingsSql);
}

db::Result<std::vector<SearchResult>> search_transcripts_like(db::Connection& conn, std::string_view query,
                                                          int64_t limit) {
  const db::ProtectedText text(conn, db::ProtectedColumn::SegmentText);
  auto hits = like_hits_all(conn, plain_sql(text), query, limit);
  if (!hits) return hits;
  const MatchTerms whole = query.empty() ? MatchTerms{} : MatchTerms{util::ascii_lower(query)};
  return with_encrypted_hits(conn, text, whole, limit, std::move(*hits), kEncryptedMeetingsSql);
}

db::Result<std::vector<SearchResult>> search_transcripts_for_meeting(db::Connection& conn, std::string_view meeting_id,
                                                                 std::string_view query, int64_t limit) {
  const std::string_view trimmed = util::trim_white_space(query);
  if (trimmed.empty()) return std::vector<SearchResult>{};
  const db::ProtectedText text(conn, db::ProtectedColumn::SegmentText);
  auto hits = search_plain_one(conn, plain_sql(text), meeting_id, trimmed, limit);
  if (!hits) return hits;
  return with_encrypted_hits(conn, text, terms_of(trimmed), limit, std::move(*hits), kMeetingSql, meeting_id);
}

db::Result<CitationOffsets> resolve_citation_offsets(db::Connection& conn, std::span<const std::string> meeting_ids,
                                                 std::string_view query) {
  const std::string_view trimmed = util::trim_white_space(query);
  if (meeting_ids.empty() || trimmed.empty()) return CitationOffsets{};
  const db::ProtectedText text(conn, db::ProtectedColumn::SegmentText);
  auto offsets = plain_citations(conn, plain_sql(text), meeting_ids, trimmed);
  if (!offsets) return offsets;
  return add_encrypted_citations(conn, text, meeting_ids, terms_of(trimmed), std::move(*offsets));
}

namespace cmd {

CommandResult search(db::DbState& state, std::string_view query, std::optional<int64_t> limit) {
  auto held = state.lock();
  if (!held) return std::unexpected(db::lock_error(held.error()));
  return search(**held, query, limit);
}

CommandResult search(db::Connection& conn, std::string_view query, std::optional<int64_t> limit) {
  return to_command_result(search_transcripts(conn, query, limit.value_or(kSearchDefaultLimit)));
}

CommandResult search_for_meeting(db::DbState& state, std::string_view meeting_id, std::string_view query,
                                 std::optional<int64_t> limit) {
  auto held = state.lock();
  if (!held) return std::unexpected(db::lock_error(held.error()));
  return search_for_meeting(**held, meeting_id, query, limit);
}

CommandResult search_for_meeting(db::Connection& conn, std::string_view meeting_id, std::string_view query,
                                 std::optional<int64_t> limit) {
  return to_command_result(
      search_transcripts_for_meeting(conn, meeting_id, query, limit.value_or(kSearchForMeetingDefaultLimit)));
}

}  // namespace cmd
}  // namespace quil::search
