#include "mcp/meeting_tools.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "db/protected_text.hpp"
#include "mcp/store.hpp"
#include "meetings/segment_blocks.hpp"
#include "meetings/transcript.hpp"
#include "search/search.hpp"
#include "util/byte_pack.hpp"
#include "util/query_text.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::mcp {
namespace {

constexpr int64_t kMeetingSearchMaxLimit = 100;
constexpr size_t kMinMinutesQueryChars = 3;  // the minutes index is a trigram index
constexpr int64_t kTranscriptMaxLimit = 200;
constexpr int64_t kRecentDefaultDays = 7;

// "title IS title" (always true) lets the pattern be tested on a title
// index where the store has it: idx_meetings_title_date, in the answer's
// date order, so the walk ends at the limit and only the matches' rows are
// read (or idx_meetings_title in a store without it); meetings of the same
// date keep the order of the table (rowid), as a scan of the table gives them.
constexpr std::string_view kTitleSql =
    "SELECT id, title, date FROM meetings\n"
    "WHERE title IS title AND title LIKE ?1 ORDER BY date DESC, rowid LIMIT ?2";

constexpr std::string_view kMinutesSql =
    "SELECT f.meeting_id, m.title, m.date,\n"
    "snippet(minutes_fts, 2, '<mark>', '</mark>', '…', 24) AS snip\n"
    "FROM minutes_fts f\n"
    "JOIN meetings m ON m.id = f.meeting_id\n"
    "WHERE minutes_fts MATCH ?1\n"
    "LIMIT ?2";

// Both sides of the window go through julianday(), so "2025-06-01T09:30:00+09:00",
// "2025-06-01 00:30:00" and the cut-off compare as the instants they name.
constexpr std::string_view kRecentHead =
    "SELECT id, title, date, duration_sec, status, participants\n"
    "FROM meetings\n"
    "WHERE julianday(COALESCE(date, created_at)) >= julianday('now', ?1)\n";
constexpr std::string_view kRecentTrashFilter = "AND deleted_at IS NULL\n";
constexpr std::string_view kRecentTail =
    "ORDER BY julianday(COALESCE(date, created_at)) DESC\n"
    "LIMIT 100";

// The hits of one search_meetings call: one per meeting, never a trashed one.
class HitList {
 public:
  explicit HitList(db::Connection& conn) : trash_(conn) {}

  void offer(McpSearchHit hit) {
    if (seen_.contains(hit.meeting_id) || trash_.contains(hit.meeting_id)) return;
    seen_.insert(hit.meeting_id);
    hits_.push_back(std::move(hit));
  }

  // Whether `limit` hits are held: later sources cannot reach the answer.
  bool full(int64_t limit) const { return static_cast<int64_t>(hits_.size()) >= limit; }

  std::vector<McpSearchHit> take_first(int64_t limit) && {
    if (static_cast<int64_t>(hits_.size()) > limit) hits_.resize(static_cast<size_t>(limit));
    return std::move(hits_);
  }

 private:
  TrashedMeetings trash_;
  std::unordered_set<std::string> seen_;
  std::vector<McpSearchHit> hits_;
};

// A title hit from a row whose columns are id, title and date.
db::Result<McpSearchHit> read_title_hit(const db::Statement& row) {
  db::RowReader r(row);
  McpSearchHit hit{.meeting_id = r.text(0), .title = r.opt_text(1), .date = r.opt_text(2)};
  if (r.failed()) return std::unexpected(r.error());
  hit.snippet = hit.title.value_or("");
  hit.source = "title";
  return hit;
}

db::Result<void> add_statement_title_hits(db::Connection& conn, std::string_view query, int64_t fetch,
                                          HitList& hits) {
  auto stmt = conn.prepare_cached(kTitleSql);
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind_all("%" + std::string(query) + "%", fetch);
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    auto hit = read_title_hit(**stmt);
    if (!hit) return std::unexpected(hit.error());
    hits.offer(std::move(*hit));
  }
}

// What the title statement tests of every meeting, kept beside a connection
// that never writes for as long as nothing has changed the file (any commit,
// by any connection, drops it): the meetings with a title in the
// statement's order (newest date first, then rowid), each as its rowid and
// its title as LIKE reads it (up to a NUL byte), ASCII letters lowered,
// followed by a NUL, so that no match runs from one title into the next.
// A title stored as a blob is left out where LIKE never matches one (as
// Debian's SQLite is built). A title whose bytes LIKE does not read
// character for character leaves the copy unable to answer (irregular): the
// statement answers instead.
struct KeptMeetingTitles {
  meetings::FileChangeWatch watch;
  bool filled = false;
  bool irregular = false;
  std::string lowered;
  std::vector<uint32_t> starts;  // per meeting, where its title begins in lowered
  std::vector<int64_t> rowids;

  void clear() {
    filled = irregular = false;
    lowered.clear();
    starts.clear();
    rowids.clear();
  }
};

constexpr std::string_view kKeptTitlesSql =
    "SELECT rowid, title FROM meetings WHERE title IS NOT NULL ORDER BY date DESC, rowid";
constexpr std::string_view kTitleRowSql = "SELECT id, title, date FROM meetings WHERE rowid = ?1";

// Copies hold up to this many bytes of titles (their offsets are 32-bit);
// a store with more is searched by the statement.
constexpr size_t kMaxKeptTitleBytes = size_t{1} << 31;

// LIKE decodes UTF-8 one character at a time, leniently: a malformed
// sequence, U+FFFE and U+FFFF do not read as the characters their bytes
// spell. Where none occurs on either side, matching the bytes (ASCII letters
// folded) finds exactly what LIKE finds.
bool like_reads_as_written(std::string_view text) {
  return util::is_valid_utf8(text) && text.find("\xEF\xBF\xBE") == std::string_view::npos &&
         text.find("\xEF\xBF\xBF") == std::string_view::npos;
}

void lower_ascii(char* at, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (static_cast<unsigned char>(at[i] - 'A') < 26) at[i] = static_cast<char>(at[i] + ('a' - 'A'));
  }
}

db::Result<void> fill_kept_titles(db::Connection& conn, KeptMeetingTitles& kept) {
  kept.clear();
  auto stmt = conn.prepare_cached(kKeptTitlesSql);
  if (!stmt) return std::unexpected(stmt.error());
  static const bool blobs_never_match = sqlite3_compileoption_used("LIKE_DOESNT_MATCH_BLOBS") != 0;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if (blobs_never_match && (*stmt)->column_type(1) == SQLITE_BLOB) continue;
    std::string_view title = (*stmt)->column_view(1);
    title = title.substr(0, title.find('\0'));
    if (!like_reads_as_written(title) || kept.lowered.size() + title.size() + 1 > kMaxKeptTitleBytes) {
      kept.clear();
      kept.filled = kept.irregular = true;
      return {};
    }
    kept.rowids.push_back((*stmt)->column_int(0));
    kept.starts.push_back(static_cast<uint32_t>(kept.lowered.size()));
    kept.lowered.append(title);
    lower_ascii(kept.lowered.data() + kept.starts.back(), title.size());
    kept.lowered.push_back('\0');
  }
  kept.lowered.shrink_to_fit();
  kept.starts.shrink_to_fit();
  kept.rowids.shrink_to_fit();
  kept.filled = true;
  return {};
}

// The connection's kept titles, current inside the caller's snapshot
// (whose first statement, data_version's, fixes what the copy and every
// later read see); nullptr when the file's state cannot be told or the
// titles cannot be read. Making the copy reads every meeting, which costs a
// file met for the first time (just opened, or just changed) several times
// what the statement does: a search (eager false) then takes the statement,
// and the copy is made by a later search that finds the file unchanged or
// ahead of time (keep_title_copy), so no single answer waits for both.
KeptMeetingTitles* current_titles(db::Connection& conn, bool eager) {
  KeptMeetingTitles& kept = conn.attachment<KeptMeetingTitles>();
  auto unchanged = kept.watch.unchanged(conn);
  if (!unchanged) {
    kept.watch.forget();
    kept.clear();
    return nullptr;
  }
  kept.watch.note();
  if (*unchanged && kept.filled) return &kept;
  if (!*unchanged && !eager) {
    kept.clear();
    return nullptr;
  }
  if (auto filled = fill_kept_titles(conn, kept); !filled) {
    // Cut short (an interrupt, say): the next search reads the store again.
    kept.clear();
    kept.watch.forget();
    return nullptr;
  }
  return &kept;
}

// Whether a connection keeps a title copy at all: one that can write reads
// the store (its own writes would not move the file's version). A read-only
// one inside its caller's read transaction keeps it as in its own.
bool keeps_titles(db::Connection& conn) { return sqlite3_db_readonly(conn.raw(), "main") == 1; }

// Whether the copy can answer the query as the statement would: the query
// holds no wildcard ("%", "_"; the statement's answer is taken for those),
// no NUL (where LIKE's pattern ends) and nothing LIKE reads otherwise than
// as written, and its pattern is within SQLite's length limit (over it the
// statement fails, and that failure is the answer).
bool kept_titles_answer(db::Connection& conn, std::string_view query) {
  if (query.find_first_of(std::string_view("%_\0", 3)) != std::string_view::npos) return false;
  const int longest = sqlite3_limit(conn.raw(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
  return query.size() + 2 <= static_cast<size_t>(longest) && like_reads_as_written(query);
}

db::Result<void> add_kept_title_hits(db::Connection& conn, const KeptMeetingTitles& kept, std::string_view query,
                                     int64_t fetch, HitList& hits) {
  std::string needle(query);
  lower_ascii(needle.data(), needle.size());
  auto stmt = conn.prepare_cached(kTitleRowSql);
  if (!stmt) return std::unexpected(stmt.error());
  const char* const base = kept.lowered.data();
  const size_t end = kept.lowered.size();
  size_t from = 0;
  for (int64_t found = 0; found < fetch && from < end; ++found) {
    const void* at = ::memmem(base + from, end - from, needle.data(), needle.size());
    if (at == nullptr) return {};
    const auto pos = static_cast<uint32_t>(static_cast<const char*>(at) - base);
    const size_t i = static_cast<size_t>(std::ranges::upper_bound(kept.starts, pos) - kept.starts.begin()) - 1;
    from = i + 1 < kept.starts.size() ? kept.starts[i + 1] : end;
    db::Statement& row = **stmt;
    row.reset();
    row.bind(1, kept.rowids[i]);
    auto read = row.step();
    if (!read) return std::unexpected(read.error());
    if (!*read) continue;  // never within the snapshot the copy was checked in
    auto hit = read_title_hit(row);
    if (!hit) return std::unexpected(hit.error());
    hits.offer(std::move(*hit));
  }
  return {};
}

db::Result<void> add_title_hits(db::Connection& conn, std::string_view query, int64_t fetch, HitList& hits) {
  if (keeps_titles(conn) && kept_titles_answer(conn, query)) {
    // One snapshot for the check, the copy and the rows read after it.
    auto snapshot = db::ReadSnapshot::begin(conn);
    const KeptMeetingTitles* kept = snapshot ? current_titles(conn, false) : nullptr;
    if (kept != nullptr && !kept->irregular) return add_kept_title_hits(conn, *kept, query, fetch, hits);
  }
  return add_statement_title_hits(conn, query, fetch, hits);
}

void add_transcript_hits(db::Connection& conn, std::string_view query, int64_t fetch, HitList& hits) {
  auto found = search::search_transcripts(conn, query, fetch);
  if (!found) return;  // the other sources still answer
  for (search::SearchResult& match : *found) {
    hits.offer({.meeting_id = std::move(match.meeting_id),
                .title = std::move(match.meeting_title),
                .date = std::move(match.meeting_date),
                .snippet = std::move(match.snippet),
                .source = "transcript"});
  }
}

// limit: the hits the answer takes; once they are held the minutes are not
// searched (the statement is still prepared, so a store that cannot answer
// it fails the search as before).
db::Result<void> add_minutes_hits(db::Connection& conn, std::string_view query, int64_t fetch, int64_t limit,
                                  HitList& hits) {
  if (util::utf8_length(query) < kMinMinutesQueryChars) return {};
  auto stmt = conn.prepare_cached(kMinutesSql);
  if (!stmt) return std::unexpected(stmt.error());
  if (hits.full(limit)) return {};
  // Quoted term by term: what the user typed is text to find, and a "?" or
  // an operator word would otherwise make the index refuse the whole query.
  (*stmt)->bind_all(util::fts_match_all(query), fetch);
  for (;;) {
    auto row = (*stmt)->step();
    if (!row || !*row) return {};  // a query the index cannot read ends this source only
    db::RowReader r(**stmt);
    McpSearchHit hit{.meeting_id = r.text(0), .title = r.opt_text(1), .date = r.opt_text(2), .snippet = r.text(3)};
    if (r.failed()) continue;
    hit.source = "notes";
    hits.offer(std::move(hit));
  }
}

db::Result<int64_t> count_segments(db::Connection& conn, std::string_view meeting_id) {
  auto stmt = conn.prepare_cached("SELECT COUNT(*) FROM segments WHERE meeting_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, meeting_id);
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(row.error());
  return *row ? (*stmt)->column_int(0) : 0;
}

std::optional<std::vector<meetings::WordTiming>> words_of(const std::optional<std::string>& words_json) {
  if (!words_json) return std::nullopt;
  auto words = meetings::parse_word_timings(*words_json);
  if (!words) return std::nullopt;
  return std::move(*words);
}

db::Result<std::vector<meetings::FrontendSegment>> read_segment_page(db::Connection& conn, std::string_view meeting_id,
                                                               int64_t offset, int64_t limit) {
  const db::ProtectedText text(conn, db::ProtectedColumn::SegmentText);
  const db::ProtectedText speaker(conn, db::ProtectedColumn::SegmentSpeaker);
  auto stmt = conn.prepare_cached(fmt::format(
      "SELECT id, speaker, start_sec, text, words_json, {}, {}\n"
      "FROM segments WHERE meeting_id = ?1\n"
      "ORDER BY start_sec ASC LIMIT ?2 OFFSET ?3",
      text.nonce_or_null(), speaker.nonce_or_null()));
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind_all(meeting_id, limit, offset);
  std::vector<meetings::FrontendSegment> segments;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return segments;
    db::RowReader r(**stmt);
    auto words = words_of((*stmt)->column_opt_text(4));
    meetings::FrontendSegment segment{.id = r.integer(0), .speaker = r.opt_text(1), .start_sec = r.real(2)};
    std::string stored = r.text(3);
    if (r.failed()) return std::unexpected(r.error());
    auto plain = text.open(std::move(stored), (*stmt)->column_opt_text(5));
    if (!plain) return std::unexpected(plain.error());
    segment.text = std::move(*plain);
    auto name = speaker.open(std::move(segment.speaker), (*stmt)->column_opt_text(6));
    if (!name) return std::unexpected(name.error());
    segment.speaker = std::move(*name);
    segment.words = std::move(words);
    segments.push_back(std::move(segment));
  }
}

}  // namespace

void keep_title_copy(db::Connection& conn) {
  if (!keeps_titles(conn)) return;
  auto snapshot = db::ReadSnapshot::begin(conn);
  if (snapshot) (void)current_titles(conn, true);
}

namespace {
constexpr uint32_t kTitleCopyFormat = 0x31544c54;  // "TLT1"
}  // namespace

std::optional<std::string> save_title_copy(db::Connection& conn) {
  if (!keeps_titles(conn)) return std::nullopt;
  auto snapshot = db::ReadSnapshot::begin(conn);
  if (!snapshot) return std::nullopt;
  const KeptMeetingTitles* kept = current_titles(conn, true);
  if (kept == nullptr) return std::nullopt;
  util::BytePacker out;
  out.value(kTitleCopyFormat);
  out.value(static_cast<uint8_t>(kept->irregular));
  out.text(kept->lowered);
  out.array(kept->starts);
  out.array(kept->rowids);
  return out.take();
}

bool restore_title_copy(db::Connection& conn, std::string_view bytes) {
  if (!keeps_titles(conn)) return false;
  util::ByteReader in(bytes);
  if (in.value<uint32_t>() != kTitleCopyFormat) return false;
  KeptMeetingTitles read;
  read.irregular = in.value<uint8_t>() != 0;
  read.lowered = std::string(in.text());
  read.starts = in.array<uint32_t>();
  read.rowids = in.array<int64_t>();
  // Every start inside the text, one per rowid: a search trusts both.
  if (!in.done() || read.starts.size() != read.rowids.size() ||
      std::ranges::any_of(read.starts, [&](uint32_t at) { return at >= read.lowered.size(); }) ||
      (!read.lowered.empty() && read.lowered.back() != '\0')) {
    return false;
  }
  return meetings::take_as_current(conn, std::move(read));
}

db::Result<McpMeetingSummary> read_meeting_summary(const db::Statement& row) {
  McpMeetingSummary summary;
  auto read = db::read_row(row, summary.id, summary.title, summary.date, summary.duration_sec, summary.status,
                           summary.participants);
  if (!read) return std::unexpected(read.error());
  return summary;
}

ToolResult<std::vector<McpSearchHit>> search_meetings(db::Connection& conn, std::string_view query, int64_t limit) {
  if (auto ok = util::check_query_length(query); !ok) return std::unexpected(ok.error().text());
  const std::string_view trimmed = util::trim_white_space(query);
  if (trimmed.empty()) return std::vector<McpSearchHit>{};
  limit = std::clamp<int64_t>(limit, 1, kMeetingSearchMaxLimit);
  const int64_t fetch = 2 * limit;
  HitList hits(conn);
  if (auto titles = add_title_hits(conn, trimmed, fetch, hits); !titles) return std::unexpected(titles.error().message());
  // The answer is the first `limit` hits in this order: a common word's
  // titles often fill it, and its transcripts (whose failure ends only that
  // source) are then not searched at all.
  if (!hits.full(limit)) add_transcript_hits(conn, trimmed, fetch, hits);
  if (auto minutes = add_minutes_hits(conn, trimmed, fetch, limit, hits); !minutes) {
    return std::unexpected(minutes.error().message());
  }
  return std::move(hits).take_first(limit);
}

ToolResult<std::optional<meetings::FrontendNotes>> get_meeting_notes(db::Connection& conn, std::string_view meeting_id) {
  if (TrashedMeetings(conn).contains(std::string(meeting_id))) return std::optional<meetings::FrontendNotes>();
  auto notes = meetings::get_meeting_notes(conn, meeting_id);
  if (!notes) return std::unexpected(notes.error().message());
  return std::move(*notes);
}

ToolResult<McpTranscriptPage> get_transcript(db::Connection& conn, std::string_view meeting_id, int64_t offset,
                                             int64_t limit) {
  McpTranscriptPage page{.meeting_id = std::string(meeting_id), .offset = offset, .limit = limit};
  if (TrashedMeetings(conn).contains(page.meeting_id)) return page;
  page.offset = std::max<int64_t>(offset, 0);
  page.limit = std::clamp<int64_t>(limit, 1, kTranscriptMaxLimit);
  page.total = count_segments(conn, meeting_id).value_or(0);
  auto segments = read_segment_page(conn, meeting_id, page.offset, page.limit);
  if (!segments) return std::unexpected(segments.error().message());
  page.segments = std::move(*segments);
  return page;
}

ToolResult<std::vector<McpMeetingSummary>> list_recent_meetings(db::Connection& conn, int64_t days) {
  const int64_t window = days >= 1 ? days : kRecentDefaultDays;
  const std::string_view filter = TrashedMeetings(conn).has_trash() ? kRecentTrashFilter : "";
  auto stmt = conn.prepare_cached(std::string(kRecentHead) + std::string(filter) + std::string(kRecentTail));
  if (!stmt) return std::unexpected(stmt.error().message());
  (*stmt)->bind(1, fmt::format("-{} days", window));
  std::vector<McpMeetingSummary> meetings;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(row.error().message());
    if (!*row) return meetings;
    auto summary = read_meeting_summary(**stmt);
    if (!summary) return std::unexpected(summary.error().message());
    meetings.push_back(std::move(*summary));
  }
}

}  // namespace quil::mcp
