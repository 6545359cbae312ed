#include "search/fts_doclist.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <concepts>
#include <cstring>
#include <map>
#include <tuple>
#include <optional>
#include <span>
#include <utility>

namespace quil::search {
namespace {
namespace term_pages {

// The index's records, as FTS5 (ext/fts5/fts5_index.c) lays them out in
// segments_fts_data:
//   id 10      the structure: a 4-byte cookie, then varints: levels,
//              pieces, write counter; per level: pieces being merged,
//              pieces; per piece (oldest first): id, first and last page.
//   pieces     page p of piece s has id (s << 37) + p. A page starts with
//              two big-endian 16-bit fields (the offset of a rowid that
//              comes before the page's first term, or 0; the offset of the
//              page's footer), and its footer holds one varint per term
//              starting on the page (the first an offset, the others
//              deltas). A term is stored whole when first on its page, else
//              as the length it shares with the term before, the length of
//              the rest, the rest. Its doclist follows: the first rowid
//              whole, later ones as deltas, each with its poslist: a varint
//              of (bytes * 2 + delete flag), then the positions as varints
//              of delta + 2 (1 would start another column). A doclist or a
//              poslist that does not fit goes on at offset 4 of the next
//              pages; the first rowid on a page is stored whole.
// segments_fts_idx maps (piece, a term) to the page where terms from there
// on start, times 2 (plus a flag of a doclist index, which is not needed to
// read a doclist from its start).
constexpr int64_t kStructureId = 10;
constexpr int kPieceIdShift = 37;
constexpr int64_t kMostPieceId = 65535;
constexpr int64_t kMostPage = (int64_t{1} << 31) - 1;
constexpr int64_t kMostPieces = 2000;
constexpr uint32_t kMostPageBytes = 65535;  // its footer offset is 16 bits
// The format version SQLite 3.40 writes; later ones (secure-delete,
// contentless-delete tables) lay pieces out in ways not read here.
constexpr int64_t kKnownVersion = 4;
// Table options that change what the pages hold.
constexpr std::string_view kUnknownOptions[] = {"contentless_delete", "tokendata", "locale", "contentless_unindexed"};
// Every term of the main index starts with this byte (prefix indexes have others).
constexpr char kMainIndexByte = '0';
constexpr unsigned char kNewerStructure[] = {0xFF, 0x00, 0x00, 0x01};

constexpr std::string_view kDefinitionSql = "SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = 'segments_fts'";
constexpr std::string_view kVersionSql = "SELECT v FROM segments_fts_config WHERE k = 'version'";
constexpr std::string_view kRecordsSql = "SELECT id, block FROM segments_fts_data WHERE id >= ?1 AND id <= ?2 ORDER BY id";
constexpr std::string_view kFirstPageSql =
    "SELECT pgno FROM segments_fts_idx WHERE segid = ?1 AND term <= ?2 ORDER BY term DESC LIMIT 1";
// The page where the first term after the key starts in a piece.
constexpr std::string_view kNextTermPageSql =
    "SELECT pgno FROM segments_fts_idx WHERE segid = ?1 AND term > ?2 ORDER BY term LIMIT 1";

struct Varint {
  const uint8_t* next;  // nullptr when the varint runs to the end
  uint64_t value;
};

// The rest of read_varint, for values of more than one byte. Takes and
// gives values, so that the caller's cursor stays in a register.
[[gnu::noinline]] Varint read_long_varint(const uint8_t* at, const uint8_t* end) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    if (at >= end) return {nullptr, 0};
    const uint8_t byte = *at++;
    v = (v << 7) | (byte & 0x7F);
    if (byte < 0x80) return {at, v};
  }
  if (at >= end) return {nullptr, 0};
  return {at + 1, (v << 8) | *at};
}

// SQLite's varint: big-endian groups of 7 bits, the high bit set on every
// byte but the last; a ninth byte holds 8 bits. False when it runs to end.
[[gnu::always_inline]] inline bool read_varint(const uint8_t*& at, const uint8_t* end, uint64_t& value) {
  if (at < end && *at < 0x80) [[likely]] {
    value = *at++;
    return true;
  }
  const Varint read = read_long_varint(at, end);
  if (read.next == nullptr) return false;
  at = read.next;
  value = read.value;
  return true;
}

// The instances in a stretch of one poslist: one per varint, each ending
// with a byte below 0x80. False for what a one-column poslist never holds
// and FTS5 would read otherwise: a column marker (1), a 0, a varint with
// leading zero groups, one of nine bytes, one cut at the stretch's end.
inline bool count_positions(const uint8_t* at, const uint8_t* end, uint32_t& count) {
  uint32_t n = 0;
  int run = 0;  // bytes of the varint under way
  for (; at < end; ++at) {
    const uint8_t byte = *at;
    if (run == 0 && (byte < 2 || byte == 0x80)) return false;
    if (byte < 0x80) {
      ++n;
      run = 0;
    } else if (++run == 8) {
      return false;
    }
  }
  count += n;
  return run == 0;
}

struct Piece {
  int64_t id;
  int64_t first_page;
  int64_t last_page;
};

// The pieces the structure record lists, newest first (the order in which
// FTS5 lets an entry hide an older one for the same row): level 0 first,
// each level's newest piece first. False for a record not laid out as
// SQLite 3.40 lays it out. Pieces emptied by a merge under way are left out.
bool parse_structure(const uint8_t* bytes, int size, std::vector<Piece>& pieces) {
  pieces.clear();
  if (bytes == nullptr || size < 4) return false;
  if (size >= 8 && std::memcmp(bytes + 4, kNewerStructure, sizeof kNewerStructure) == 0) return false;
  const uint8_t* at = bytes + 4;
  const uint8_t* end = bytes + size;
  uint64_t levels = 0, total = 0, writes = 0;
  if (!read_varint(at, end, levels) || !read_varint(at, end, total) || !read_varint(at, end, writes)) return false;
  if (levels > kMostPieces || total > kMostPieces) return false;
  std::vector<Piece> level;
  std::vector<int64_t> ids;
  uint64_t listed = 0;
  uint64_t merging_above = 0;
  for (uint64_t l = 0; l < levels; ++l) {
    uint64_t merging = 0, count = 0;
    if (!read_varint(at, end, merging) || !read_varint(at, end, count)) return false;
    if (merging > count || count > total - listed) return false;
    // A level whose pieces are being merged feeds the one below it.
    if ((merging_above != 0 && count == 0) || (l + 1 == levels && merging != 0)) return false;
    merging_above = merging;
    listed += count;
    level.clear();
    for (uint64_t s = 0; s < count; ++s) {
      uint64_t id = 0, first = 0, last = 0;
      if (!read_varint(at, end, id) || !read_varint(at, end, first) || !read_varint(at, end, last)) return false;
      if (id == 0 || id > kMostPieceId || last > kMostPage || first > last) return false;
      ids.push_back(static_cast<int64_t>(id));
      if (last == 0) continue;  // emptied by the merge under way
      if (first == 0) return false;
      level.push_back({static_cast<int64_t>(id), static_cast<int64_t>(first), static_cast<int64_t>(last)});
    }
    pieces.insert(pieces.end(), level.rbegin(), level.rend());
  }
  if (listed != total || at != end) return false;
  std::sort(ids.begin(), ids.end());
  return std::adjacent_find(ids.begin(), ids.end()) == ids.end();
}

// The table is declared as this reader expects: an FTS5 table with
// detail=full (the default) and no option that changes what the pages hold.
bool known_definition(std::string_view sql) {
  std::string lower(sql);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.find("using fts5") == std::string::npos) return false;
  for (std::string_view option : kUnknownOptions) {
    if (lower.find(option) != std::string::npos) return false;
  }
  const size_t detail = lower.find("detail");
  if (detail == std::string::npos) return true;
  if (lower.find("detail", detail + 1) != std::string::npos) return false;
  size_t at = detail + 6;
  auto skip = [&](std::string_view chars) {
    while (at < lower.size() && chars.find(lower[at]) != std::string_view::npos) ++at;
  };
  skip(" \t\r\n");
  if (at >= lower.size() || lower[at] != '=') return false;
  ++at;
  skip(" \t\r\n'\"`[");
  return lower.compare(at, 4, "full") == 0 && (at + 4 >= lower.size() || !std::isalnum(static_cast<unsigned char>(lower[at + 4])));
}

// One page of a piece, checked so that its offsets can be trusted.
struct Leaf {
  const uint8_t* bytes = nullptr;
  uint32_t size = 0;
  uint32_t body_end = 0;     // where the footer begins
  uint32_t first_rowid = 0;  // a rowid before the page's first term, or 0
  uint32_t first_term = 0;   // 0 on a page where no term starts
};

bool parse_leaf(const uint8_t* bytes, int size, Leaf& leaf) {
  if (bytes == nullptr || size < 4 || static_cast<uint32_t>(size) > kMostPageBytes) return false;
  leaf.bytes = bytes;
  leaf.size = static_cast<uint32_t>(size);
  leaf.first_rowid = (uint32_t{bytes[0]} << 8) | bytes[1];
  leaf.body_end = (uint32_t{bytes[2]} << 8) | bytes[3];
  leaf.first_term = 0;
  if (leaf.body_end < 4 || leaf.body_end > leaf.size) return false;
  if (leaf.first_rowid != 0 && (leaf.first_rowid < 4 || leaf.first_rowid >= leaf.body_end)) return false;
  if (leaf.body_end < leaf.size) {
    const uint8_t* at = bytes + leaf.body_end;
    uint64_t offset = 0;
    if (!read_varint(at, bytes + leaf.size, offset) || offset < 4 || offset >= leaf.body_end) return false;
    if (leaf.first_rowid != 0 && leaf.first_rowid >= offset) return false;
    leaf.first_term = static_cast<uint32_t>(offset);
  }
  return true;
}

enum class Seek { Found, Absent, Unknown };

// Looks for key among the terms that start on the page (FTS5 looks on the
// one page segments_fts_idx names, and nowhere else). Found: doclist is
// the offset right after the term, next_term that of the term after it on
// the page, or 0 when it is the page's last.
Seek find_term(const Leaf& leaf, std::string_view key, std::string& term, uint32_t& doclist, uint32_t& next_term) {
  if (leaf.first_term == 0) return Seek::Unknown;
  const uint8_t* base = leaf.bytes;
  const uint8_t* body_end = base + leaf.body_end;
  const uint8_t* footer = base + leaf.body_end;
  const uint8_t* footer_end = base + leaf.size;
  uint64_t term_at = 0;
  read_varint(footer, footer_end, term_at);  // checked by parse_leaf
  const uint8_t* at = base + term_at;
  uint64_t length = 0;
  if (!read_varint(at, body_end, length) || length == 0 || length > static_cast<uint64_t>(body_end - at)) return Seek::Unknown;
  term.assign(reinterpret_cast<const char*>(at), length);
  at += length;
  for (;;) {
    const int order = std::string_view(term).compare(key);
    const bool more = footer < footer_end;
    uint64_t delta = 0;
    if (more && (!read_varint(footer, footer_end, delta) || delta == 0 || term_at + delta >= leaf.body_end)) {
      return Seek::Unknown;
    }
    if (order == 0) {
      doclist = static_cast<uint32_t>(at - base);
      next_term = more ? static_cast<uint32_t>(term_at + delta) : 0;
      // A doclist holds at least a rowid and a poslist size.
      if (more && next_term < doclist + 2) return Seek::Unknown;
      return Seek::Found;
    }
    if (order > 0 || !more) return Seek::Absent;
    term_at += delta;
    at = base + term_at;
    uint64_t kept = 0, added = 0;
    if (!read_varint(at, body_end, kept) || !read_varint(at, body_end, added) || kept > term.size() || added == 0 ||
        added > static_cast<uint64_t>(body_end - at)) {
      return Seek::Unknown;
    }
    term.resize(kept);
    term.append(reinterpret_cast<const char*>(at), added);
    at += added;
  }
}

// The term that starts at term_at on the page (stored whole when it is the
// page's first, else as what it shares with `term`, the term before it,
// and the rest) into term, and where its doclist starts. False for bytes
// that do not read as a term.
bool read_term_at(const Leaf& leaf, uint32_t term_at, std::string& term, uint32_t& doclist) {
  const uint8_t* const body_end = leaf.bytes + leaf.body_end;
  const uint8_t* at = leaf.bytes + term_at;
  uint64_t kept = 0, added = 0;
  if (term_at == leaf.first_term) {
    if (!read_varint(at, body_end, added) || added == 0) return false;
  } else if (!read_varint(at, body_end, kept) || !read_varint(at, body_end, added) || kept > term.size() ||
             added == 0) {
    return false;
  }
  if (added > static_cast<uint64_t>(body_end - at)) return false;
  term.resize(kept);
  term.append(reinterpret_cast<const char*>(at), added);
  doclist = static_cast<uint32_t>(at + added - leaf.bytes);
  return true;
}

// Where the term after the one at term_at starts on the page, by the
// page's footer; 0 when it is the page's last. False when term_at is not
// where the footer says a term starts.
bool term_after(const Leaf& leaf, uint32_t term_at, uint32_t& next) {
  const uint8_t* footer = leaf.bytes + leaf.body_end;
  const uint8_t* const footer_end = leaf.bytes + leaf.size;
  uint64_t offset = 0;
  bool first = true;
  while (footer < footer_end) {
    uint64_t value = 0;
    if (!read_varint(footer, footer_end, value) || (!first && value == 0)) return false;
    offset += value;
    first = false;
    if (offset >= leaf.body_end) return false;
    if (offset > term_at) {
      next = static_cast<uint32_t>(offset);
      return true;
    }
  }
  next = 0;
  return offset == term_at && !first;
}

// Records of segments_fts_data in id order, one at a time, through one
// cached statement: a step to the next page costs a fraction of a look-up
// by id. What it hands out stays valid until the next record is read.
class Records {
 public:
  explicit Records(db::CachedStatement stmt) : stmt_(std::move(stmt)) {}

  // Starts a walk over the records with ids from first to last.
  void start(int64_t first, int64_t last) {
    stmt_->reset();
    stmt_->bind(1, first);
    stmt_->bind(2, last);
    next_id_ = first;
  }

  // The walk's next record, which must have the id after the one before
  // (the first id, at the start): false when that one is missing or not a
  // blob, or the walk is over.
  db::Result<bool> next(const uint8_t*& bytes, int& size) {
    auto row = stmt_->step();
    if (!row) return std::unexpected(row.error());
    if (!*row || stmt_->column_int(0) != next_id_++ || stmt_->column_type(1) != SQLITE_BLOB) return false;
    bytes = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_->raw(), 1));
    size = sqlite3_column_bytes(stmt_->raw(), 1);
    return true;
  }

 private:
  db::CachedStatement stmt_;
  int64_t next_id_ = 0;
};

// Where entries go as they are read: onto a list, or to the caller's
// visitor at once (rows deleted left out), so that a common term's rows are
// not held twice, once as read and once as the caller keeps them.
class PostingSink {
 public:
  explicit PostingSink(std::vector<TermPosting>& list) : list_(&list) {}
  explicit PostingSink(const PostingVisitor& each) : each_(&each) {}

  // Room for `more` entries to come, when they go onto a list.
  void make_room(size_t more) {
    if (list_ == nullptr) return;
    const size_t room = list_->size() + more;
    if (list_->capacity() < room) list_->reserve(std::max(room, list_->capacity() * 2));
  }
  void add(const TermPosting& entry) {
    if (list_ != nullptr) {
      list_->push_back(entry);
    } else if (entry.instances != 0) {
      (*each_)(entry.rowid, entry.instances);
    }
  }

 private:
  std::vector<TermPosting>* list_ = nullptr;
  const PostingVisitor* each_ = nullptr;
};

// What a piece's reader makes of each entry's poslist, in the stretches
// the pages hold it in: start(rowid), stretch(...) for each part,
// finish(rowid, bytes); make_room(n) before a page of up to n entries;
// satisfied() after an entry, true when the rest of the piece's entries
// are not wanted. Counts hands each row's count of instances to a
// PostingSink.
class Counts {
 public:
  explicit Counts(PostingSink& into) : into_(into) {}

  void make_room(size_t more) { into_.make_room(more); }
  void start(int64_t /*rowid*/) { count_ = 0; }
  bool stretch(const uint8_t* at, const uint8_t* end) { return count_positions(at, end, count_); }
  bool finish(int64_t rowid, uint64_t bytes) {
    if ((count_ == 0) != (bytes == 0)) return false;
    into_.add({rowid, count_});
    return true;
  }
  static constexpr bool satisfied() { return false; }

 private:
  PostingSink& into_;
  uint32_t count_ = 0;
};

// Whether the entries a reader hands to `Entries` may be stepped over a
// page at a time: such a sink says, with next_wanted(rowid), the least
// rowid from rowid on that it wants an entry of.
template <class Entries>
concept SkipsPages = requires(Entries& e, int64_t rowid) {
  { e.next_wanted(rowid) } -> std::same_as<int64_t>;
};

// The key's doclist in one piece, from its first page on, handed to into
// in ascending rowid (an entry with 0 instances for a row the piece
// deletes). False when the pages do not decode as SQLite 3.40 writes them.
template <class Entries>
class PieceReader {
 public:
  PieceReader(Records& records, const Piece& piece, Entries& into)
      : records_(records), piece_(piece), into_(into) {}

  db::Result<bool> read(int64_t page, std::string_view key, std::string& term) {
    return read_doclist(page, key, term);
  }
  // Whether an entry read holds no instances (a delete marker).
  bool markers() const { return markers_; }

  // The doclists of every term that starts with prefix (a key), from the
  // first such term at or after the start of `page` on, each after
  // begin_term(term) and then in ascending rowid, as read() hands one.
  template <class BeginTerm>
  db::Result<bool> read_prefixed(int64_t page, std::string_view prefix, std::string& term, BeginTerm&& begin_term) {
    if (page > piece_.last_page) return true;
    if (auto loaded = start_at(page); !loaded || !*loaded) return loaded;
    uint32_t term_at = leaf_.first_term;
    for (;;) {
      if (term_at == 0) {
        // No term starts on the rest of this page (a doclist runs on).
        if (page_ >= piece_.last_page) return true;
        if (auto moved = next_page(); !moved || !*moved) return moved;
        term_at = leaf_.first_term;
        continue;
      }
      uint32_t doclist = 0, next_term = 0;
      if (!read_term_at(leaf_, term_at, term, doclist) || !term_after(leaf_, term_at, next_term)) return false;
      if (next_term != 0 && next_term < doclist + 2) return false;
      const std::string_view name(term);
      if (!name.starts_with(prefix)) {
        if (name > prefix) return true;  // past every term with the prefix
        term_at = next_term;             // before them: on to the next term
        continue;
      }
      begin_term(name);
      if (auto walked = walk_from(doclist, next_term); !walked || !*walked) return walked;
      if (into_.satisfied()) return true;
      // The walk ends where the next term starts on the page it reached,
      // or at the piece's end.
      if (stop_ == 0) return true;
      term_at = stop_;
    }
  }

 private:
  db::Result<bool> read_doclist(int64_t page, std::string_view key, std::string& term) {
    if (page > piece_.last_page) return true;
    if (auto loaded = start_at(page); !loaded || !*loaded) return loaded;
    uint32_t doclist = 0, next_term = 0;
    switch (find_term(leaf_, key, term, doclist, next_term)) {
      case Seek::Found: break;
      case Seek::Absent: return true;
      case Seek::Unknown: return false;
    }
    return walk_from(doclist, next_term);
  }

  // Loads `page`, the first of the piece's pages read from here on.
  db::Result<bool> start_at(int64_t page) {
    page_ = page;
    ahead_ = Ahead::None;
    records_.start(record_id(page), record_id(piece_.last_page));
    return load();
  }

  // The doclist that starts at offset doclist of the current page, whose
  // next term starts at next_term (0: none starts after it on the page).
  db::Result<bool> walk_from(uint32_t doclist, uint32_t next_term) {
    stop_ = next_term;
    limit_ = leaf_.bytes + (stop_ != 0 ? stop_ : leaf_.body_end);
    uint32_t off = doclist;
    if (off == leaf_.body_end) {
      // The term ends its page: the doclist starts on the next one.
      if (stop_ != 0) return false;
      if (auto moved = next_page(); !moved || !*moved) return moved;
      if (leaf_.first_rowid != 4) return false;
      off = 4;
    }
    const uint8_t* at = leaf_.bytes + off;
    uint64_t first = 0;
    if (!read_varint(at, limit_, first)) return false;
    return walk(at, static_cast<int64_t>(first));
  }

  int64_t record_id(int64_t page) const { return (piece_.id << kPieceIdShift) + page; }

  // The page after the one before (page_, at the start). A reader whose
  // sink skips pages holds the page in a copy of its own and has the next
  // one read already (see next_first_rowid_).
  db::Result<bool> load() {
    const uint8_t* bytes = nullptr;
    int size = 0;
    if constexpr (SkipsPages<Entries>) {
      if (ahead_ == Ahead::Missing) return false;
      if (ahead_ == Ahead::Read) {
        bytes = ahead_bytes_;
        size = ahead_size_;
      } else if (auto got = records_.next(bytes, size); !got || !*got) {
        return got;
      }
      if (bytes == nullptr || size < 0) return false;
      page_copy_.assign(bytes, bytes + size);
      bytes = page_copy_.data();
      if (auto peeked = read_ahead(); !peeked) return std::unexpected(peeked.error());
    } else {
      auto got = records_.next(bytes, size);
      if (!got || !*got) return got;
    }
    if (!parse_leaf(bytes, size, leaf_)) return false;
    // Room for every entry that can start on the page: each takes at
    // least two bytes (a rowid and a poslist size).
    into_.make_room(leaf_.body_end / 2 + 1);
    return true;
  }

  // Reads the page after page_, when the piece has one, and the rowid
  // stored whole before its first term, when it has one (0 when not).
  db::Result<void> read_ahead() {
    ahead_ = Ahead::None;
    next_first_rowid_ = 0;
    if (page_ >= piece_.last_page) return {};
    auto got = records_.next(ahead_bytes_, ahead_size_);
    if (!got) return std::unexpected(got.error());
    if (!*got) {
      ahead_ = Ahead::Missing;
      return {};
    }
    ahead_ = Ahead::Read;
    Leaf next;
    if (!parse_leaf(ahead_bytes_, ahead_size_, next) || next.first_rowid == 0) return {};
    const uint8_t* at = next.bytes + next.first_rowid;
    uint64_t rowid = 0;
    if (read_varint(at, next.bytes + next.body_end, rowid) && rowid <= static_cast<uint64_t>(INT64_MAX)) {
      next_first_rowid_ = static_cast<int64_t>(rowid);
    }
    return {};
  }

  // Whether every entry left on the page, from the one of rowid on, comes
  // before the next entry the sink wants: the doclist goes on at the next
  // page (no term starts after it here), whose first rowid is not past
  // that entry's.
  bool skips_rest_of_page(int64_t rowid) {
    if constexpr (SkipsPages<Entries>) {
      if (stop_ != 0 || next_first_rowid_ <= rowid) return false;
      // The sink's answer holds for every rowid up to it: asked again only
      // once the walk is past it.
      if (rowid > wanted_) wanted_ = into_.next_wanted(rowid);
      return next_first_rowid_ <= wanted_;
    } else {
      return false;
    }
  }

  db::Result<bool> next_page() {
    if (page_ >= piece_.last_page) return false;
    ++page_;
    auto loaded = load();
    stop_ = leaf_.first_term;
    limit_ = leaf_.bytes + (stop_ != 0 ? stop_ : leaf_.body_end);
    return loaded;
  }

  // From the poslist size of the entry for rowid, at at, to the doclist's
  // end. limit_ is where this doclist's bytes end on the current page.
  db::Result<bool> walk(const uint8_t* at, int64_t rowid) {
    for (;;) {
      // Pages of entries the sink does not want are stepped over whole,
      // from the first rowid of the page after them.
      while (skips_rest_of_page(rowid)) {
        if (auto moved = next_page(); !moved || !*moved) return moved;
        at = leaf_.bytes + leaf_.first_rowid;
        uint64_t value = 0;
        if (!read_varint(at, limit_, value) || static_cast<int64_t>(value) <= rowid) return false;
        rowid = static_cast<int64_t>(value);
      }
      uint64_t size_field = 0;
      if (!read_varint(at, limit_, size_field)) return false;
      const uint64_t bytes = size_field >> 1;
      into_.start(rowid);
      bool fresh_page = false;  // the entry's poslist went on to another page
      if (bytes <= static_cast<uint64_t>(limit_ - at)) [[likely]] {
        if (!into_.stretch(at, at + bytes)) return false;
        at += bytes;
      } else {
        if (stop_ != 0) return false;  // it would run into the next term
        if (!into_.stretch(at, limit_)) return false;
        uint64_t rest = bytes - static_cast<uint64_t>(limit_ - at);
        for (;;) {
          if (auto moved = next_page(); !moved || !*moved) return moved;
          const uint64_t room = leaf_.body_end - 4;
          if (rest <= room) {
            at = leaf_.bytes + 4 + rest;
            if (at > limit_ || !into_.stretch(leaf_.bytes + 4, at)) return false;
            break;
          }
          // A page in the middle of the poslist holds nothing else.
          if (leaf_.first_rowid != 0 || leaf_.first_term != 0) return false;
          if (!into_.stretch(leaf_.bytes + 4, leaf_.bytes + leaf_.body_end)) return false;
          rest -= room;
        }
        fresh_page = true;
      }
      if (!into_.finish(rowid, bytes)) return false;
      markers_ |= bytes == 0;
      if (into_.satisfied()) return true;

      if (at < limit_) [[likely]] {
        uint64_t value = 0;
        if (fresh_page) {
          // The first rowid on a page is stored whole.
          if (static_cast<uint32_t>(at - leaf_.bytes) != leaf_.first_rowid || !read_varint(at, limit_, value)) {
            return false;
          }
          if (static_cast<int64_t>(value) <= rowid) return false;
          rowid = static_cast<int64_t>(value);
        } else {
          if (!read_varint(at, limit_, value) || value == 0) return false;
          const int64_t next = static_cast<int64_t>(static_cast<uint64_t>(rowid) + value);
          if (next <= rowid) return false;
          rowid = next;
        }
        continue;
      }
      // A page reached by a poslist claims no rowid before its first term
      // but the one that ends the poslist.
      if (fresh_page && leaf_.first_rowid != 0) return false;
      if (stop_ != 0) return true;  // the next term starts here
      // The page is used up: the doclist goes on at the next page, if any.
      if (page_ >= piece_.last_page) return true;
      if (auto moved = next_page(); !moved || !*moved) return moved;
      if (leaf_.first_rowid == 0) return leaf_.first_term == 4;
      if (leaf_.first_rowid != 4) return false;
      at = leaf_.bytes + 4;
      uint64_t value = 0;
      if (!read_varint(at, limit_, value) || static_cast<int64_t>(value) <= rowid) return false;
      rowid = static_cast<int64_t>(value);
    }
  }

  enum class Ahead { None, Read, Missing };

  Records& records_;
  const Piece& piece_;
  Entries& into_;
  int64_t page_ = 0;
  Leaf leaf_;
  // Of a sink that skips pages: the current page's bytes, and the page
  // after it as the records hand it out (valid until the next is read).
  std::vector<uint8_t> page_copy_;
  Ahead ahead_ = Ahead::None;
  const uint8_t* ahead_bytes_ = nullptr;
  int ahead_size_ = 0;
  int64_t next_first_rowid_ = 0;  // 0: unknown or none
  int64_t wanted_ = -1;           // the sink's next_wanted() when last asked
  uint32_t stop_ = 0;  // where the next term starts on the current page, or 0
  const uint8_t* limit_ = nullptr;
  bool markers_ = false;
};

struct Range {
  size_t begin, end;
  uint32_t age;  // the piece's place in the newest-first order
  bool markers;  // holds entries without instances
};

// Appends entries[begin, end) to out, leaving out those without instances.
template <class Entry, class Sink>
void append_live(const std::vector<Entry>& entries, size_t begin, size_t end, bool markers, Sink& out) {
  out.make_room(end - begin);
  for (size_t i = begin; i < end; ++i) {
    if (!markers || entries[i].instances != 0) out.add(entries[i]);
  }
}

// The first index in [from, end) whose rowid is at least rowid: a gallop
// from the front, as runs are often long.
template <class Entry>
size_t first_at_least(const std::vector<Entry>& entries, size_t from, size_t end, int64_t rowid) {
  size_t step = 1, low = from, high = from;
  while (high < end && entries[high].rowid < rowid) {
    low = high + 1;
    high = std::min(end, high + step);
    step *= 2;
  }
  return static_cast<size_t>(std::lower_bound(entries.begin() + static_cast<std::ptrdiff_t>(low),
                                              entries.begin() + static_cast<std::ptrdiff_t>(high), rowid,
                                              [](const Entry& p, int64_t r) { return p.rowid < r; }) -
                             entries.begin());
}

// The pieces' entries as one list: for each row the newest piece's entry,
// dropped when it holds no instances (the row was deleted). Pieces mostly
// hold rows of different ranges (later rows go to later pieces; an edited
// row's new entry is the exception), so the merge copies runs: from the
// piece with the lowest next rowid, every entry below the others' next.
template <class Entry, class Sink>
void merge_pieces(const std::vector<Entry>& entries, std::vector<Range>& heads, Sink& out) {
  while (!heads.empty()) {
    size_t first = 0;
    for (size_t h = 1; h < heads.size(); ++h) {
      const int64_t rowid = entries[heads[h].begin].rowid, lowest = entries[heads[first].begin].rowid;
      if (rowid < lowest || (rowid == lowest && heads[h].age < heads[first].age)) first = h;
    }
    int64_t others = INT64_MAX;
    for (size_t h = 0; h < heads.size(); ++h) {
      if (h != first) others = std::min(others, entries[heads[h].begin].rowid);
    }
    Range& run = heads[first];
    const int64_t rowid = entries[run.begin].rowid;
    if (rowid < others) {
      const size_t upto = first_at_least(entries, run.begin, run.end, others);
      append_live(entries, run.begin, upto, run.markers, out);
      run.begin = upto;
    } else {
      // Older pieces' entries for the same row are hidden by this one.
      if (entries[run.begin].instances != 0) out.add(entries[run.begin]);
      for (Range& other : heads) {
        if (entries[other.begin].rowid == rowid) ++other.begin;
      }
    }
    std::erase_if(heads, [](const Range& r) { return r.begin == r.end; });
  }
}

template <class T>
[[gnu::noinline]] void grow(std::vector<T>& list, size_t room) {
  list.reserve(std::max(room, list.capacity() * 2));
}

// Room for `more` entries to come onto list, doubling its capacity at least.
template <class T>
[[gnu::always_inline]] inline void make_room_on(std::vector<T>& list, size_t more) {
  const size_t room = list.size() + more;
  if (list.capacity() < room) [[unlikely]] grow(list, room);
}

// Positions past this do not survive FTS5's 31 bits of an offset.
constexpr int64_t kMostPosition = 0x7FFFFFFF;

// The positions in a stretch of one poslist, appended to out: each varint
// holds the distance from the position before (from 0, for the first) plus
// 2. last is the position before (-1 before the first). False for what
// count_positions refuses, for a position not after the one before (a
// token holds one term), for one past 31 bits and for a varint of more
// than four bytes, which no text's positions need.
[[gnu::always_inline]] inline bool decode_positions(const uint8_t* at, const uint8_t* end, int64_t& last,
                                                    std::vector<uint32_t>& out) {
  make_room_on(out, static_cast<size_t>(end - at));  // a position takes a byte at least
  int64_t position = last;
  while (at < end) {
    uint32_t value = *at;
    if (value < 0x80) [[likely]] {
      ++at;
      if (value < 2) return false;
    } else {
      if (value == 0x80) return false;
      value &= 0x7F;
      int n = 1;
      for (;;) {
        if (n == 4 || at + n >= end) return false;
        const uint8_t byte = at[n++];
        value = (value << 7) | (byte & 0x7F);
        if (byte < 0x80) break;
      }
      at += n;
    }
    const int64_t next = std::max<int64_t>(position, 0) + value - 2;
    if (next <= position || next > kMostPosition) return false;
    position = next;
    out.push_back(static_cast<uint32_t>(position));
  }
  last = position;
  return true;
}

// A row's entry on a PositionList: its positions are
// positions[at, at + instances), ascending.
struct PositionEntry {
  int64_t rowid;
  uint32_t instances;  // 0 for a delete marker
  uint32_t at;
};

struct PositionList {
  std::vector<PositionEntry> entries;  // ascending by rowid within a piece
  std::vector<uint32_t> positions;

  void clear() {
    entries.clear();
    positions.clear();
  }
  std::span<const uint32_t> of(const PositionEntry& entry) const {
    return {positions.data() + entry.at, entry.instances};
  }
};

// Each entry's positions onto a PositionList.
class Positions {
 public:
  explicit Positions(PositionList& into) : into_(into) {}

  void make_room(size_t more) { make_room_on(into_.entries, more); }
  void start(int64_t /*rowid*/) {
    last_ = -1;
    begin_ = into_.positions.size();
  }
  [[gnu::always_inline]] bool stretch(const uint8_t* at, const uint8_t* end) {
    return decode_positions(at, end, last_, into_.positions);
  }
  bool finish(int64_t rowid, uint64_t bytes) {
    const size_t count = into_.positions.size() - begin_;
    if ((count == 0) != (bytes == 0) || into_.positions.size() > UINT32_MAX) return false;
    into_.entries.push_back({rowid, static_cast<uint32_t>(count), static_cast<uint32_t>(begin_)});
    return true;
  }
  static constexpr bool satisfied() { return false; }

 private:
  PositionList& into_;
  int64_t last_ = -1;
  size_t begin_ = 0;
};

// Entries handed in copied onto a list, those without instances left out;
// their positions stay where they are.
class CopyEntries {
 public:
  explicit CopyEntries(std::vector<PositionEntry>& to) : to_(to) {}

  void make_room(size_t more) { make_room_on(to_, more); }
  void add(const PositionEntry& entry) {
    if (entry.instances != 0) to_.push_back(entry);
  }

 private:
  std::vector<PositionEntry>& to_;
};

// Keeps of starts[0, count) those s with s + offset among `positions`
// (both ascending), in place; returns how many.
uint32_t keep_followed(uint32_t* starts, uint32_t count, const std::vector<uint32_t>& positions, uint32_t offset) {
  const uint32_t* at = positions.data();
  const uint32_t* const end = at + positions.size();
  uint32_t kept = 0;
  for (uint32_t i = 0; i < count && at < end; ++i) {
    const uint64_t wanted = uint64_t{starts[i]} + offset;
    while (at < end && *at < wanted) ++at;
    if (at < end && *at == wanted) starts[kept++] = starts[i];
  }
  return kept;
}

// The phrase's candidates narrowed by its term at `offset`, whose pieces
// are read newest first: a candidate's entry in the newest piece holding
// one decides (its starts are kept where the term follows at offset; a
// delete marker keeps none), and entries of older pieces for it, like
// those of rows that are no candidate, are stepped over undecoded; the
// rest of a page is not read at all when the next candidate comes at or
// after the next page's first rowid (a common term's list fills hundreds
// of pages, a best-first pass holds a few hundred candidates). After the
// last piece, candidates no piece held go too.
class NarrowStarts {
 public:
  NarrowStarts(PositionList& starts, std::vector<uint8_t>& decided, std::vector<uint32_t>& positions, uint32_t offset)
      : starts_(starts), decided_(decided), positions_(positions), offset_(offset) {
    decided_.assign(starts_.entries.size(), 0);
    undecided_ = starts_.entries.size();
  }

  // Before each piece, whose rowids ascend again.
  void next_piece() { next_ = 0; }
  // Every candidate is decided: older pieces have nothing to add.
  bool all_decided() const { return undecided_ == 0; }

  void make_room(size_t /*more*/) {}
  void start(int64_t rowid) {
    const std::vector<PositionEntry>& rows = starts_.entries;
    if (next_ < rows.size() && rows[next_].rowid < rowid) next_ = first_at_least(rows, next_ + 1, rows.size(), rowid);
    wanted_ = next_ < rows.size() && rows[next_].rowid == rowid && decided_[next_] == 0;
    if (!wanted_) return;
    positions_.clear();
    last_ = -1;
  }
  [[gnu::always_inline]] bool stretch(const uint8_t* at, const uint8_t* end) {
    return !wanted_ || decode_positions(at, end, last_, positions_);
  }
  bool finish(int64_t /*rowid*/, uint64_t bytes) {
    if (!wanted_) return true;
    if (positions_.empty() != (bytes == 0)) return false;
    decided_[next_] = 1;
    --undecided_;
    PositionEntry& row = starts_.entries[next_];
    row.instances = keep_followed(starts_.positions.data() + row.at, row.instances, positions_, offset_);
    return true;
  }
  // The least candidate rowid from rowid on (one decided by a newer piece
  // included), or past every rowid when none is left.
  int64_t next_wanted(int64_t rowid) {
    const std::vector<PositionEntry>& rows = starts_.entries;
    if (next_ < rows.size() && rows[next_].rowid < rowid) next_ = first_at_least(rows, next_ + 1, rows.size(), rowid);
    return next_ < rows.size() ? rows[next_].rowid : INT64_MAX;
  }
  // Past the last candidate, or every one decided.
  bool satisfied() const { return next_ == starts_.entries.size() || undecided_ == 0; }

  // After the last piece read: the candidates left (their starts stay
  // where they are).
  void finish_term() {
    std::vector<PositionEntry>& rows = starts_.entries;
    size_t kept = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (decided_[i] != 0 && rows[i].instances != 0) rows[kept++] = rows[i];
    }
    rows.resize(kept);
  }

 private:
  PositionList& starts_;
  std::vector<uint8_t>& decided_;    // of each candidate, for this term
  std::vector<uint32_t>& positions_;  // the term's in the current entry
  const uint32_t offset_;
  size_t undecided_ = 0;
  size_t next_ = 0;  // the candidate at or after the piece's current rowid
  bool wanted_ = false;
  int64_t last_ = -1;
};

// What a reader keeps beside its connection between calls.
struct Scratch {
  std::vector<Piece> pieces;
  std::vector<TermPosting> entries;
  std::vector<Range> ranges;
  std::string key;
  std::string term;
  PositionList read;    // the first term's entries from every piece
  PositionList starts;  // a phrase's candidate rows; their starts lie among the first term's positions
  std::vector<uint8_t> decided;
  std::vector<uint32_t> row_positions;
};

// Whether the table and its records are in the shape read here; false
// with pieces empty otherwise.
db::Result<bool> read_shape(db::Connection& conn, std::vector<Piece>& pieces) {
  {
    auto stmt = conn.prepare_cached(kDefinitionSql);
    if (!stmt) return std::unexpected(stmt.error());
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(row.error());
    if (!*row || !known_definition((*stmt)->column_view(0))) return false;
  }
  {
    auto stmt = conn.prepare_cached(kVersionSql);
    if (!stmt) return std::unexpected(stmt.error());
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(row.error());
    if (!*row || (*stmt)->column_type(0) != SQLITE_INTEGER || (*stmt)->column_int(0) != kKnownVersion) return false;
  }
  auto stmt = conn.prepare_cached(kRecordsSql);
  if (!stmt) return std::unexpected(stmt.error());
  Records records(std::move(*stmt));
  const uint8_t* bytes = nullptr;
  int size = 0;
  records.start(kStructureId, kStructureId);
  auto got = records.next(bytes, size);
  if (!got || !*got) return got;
  if (!parse_structure(bytes, size, pieces)) {
    pieces.clear();
    return false;
  }
  return true;
}

// The page of the piece where FTS5 would look for key.
db::Result<int64_t> first_page_of(db::CachedStatement& stmt, const Piece& piece, std::string_view key) {
  stmt->reset();
  stmt->bind(1, piece.id);
  stmt->bind(2, db::Blob(reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  int64_t page = 1;
  if (*row) page = stmt->column_int(0) >> 1;
  return std::max(page, piece.first_page);
}

constexpr size_t kKeptScratchEntries = 16384;

db::Result<bool> read_postings(db::Connection& conn, std::string_view term, PostingSink& out) {
  Scratch& scratch = conn.attachment<Scratch>();
  auto shape = read_shape(conn, scratch.pieces);
  if (!shape || !*shape) return shape;
  if (term.empty() || scratch.pieces.empty()) return true;
  scratch.key.assign(1, kMainIndexByte);
  scratch.key.append(term);

  auto page_stmt = conn.prepare_cached(kFirstPageSql);
  if (!page_stmt) return std::unexpected(page_stmt.error());
  auto record_stmt = conn.prepare_cached(kRecordsSql);
  if (!record_stmt) return std::unexpected(record_stmt.error());
  Records records(std::move(*record_stmt));

  // One piece (a merged index): straight to out. Several: each piece's
  // entries onto the scratch list, then merged into out.
  const bool alone = scratch.pieces.size() == 1;
  PostingSink pieces_sink(scratch.entries);
  PostingSink& into = alone ? out : pieces_sink;
  scratch.entries.clear();
  scratch.ranges.clear();
  for (size_t p = 0; p < scratch.pieces.size(); ++p) {
    const Piece& piece = scratch.pieces[p];
    auto page = first_page_of(*page_stmt, piece, scratch.key);
    if (!page) return std::unexpected(page.error());
    const size_t begin = scratch.entries.size();
    Counts counts(into);
    PieceReader<Counts> reader(records, piece, counts);
    auto read = reader.read(*page, scratch.key, scratch.term);
    if (!read || !*read) {
      scratch.entries.clear();
      return read;
    }
    if (scratch.entries.size() != begin) {
      scratch.ranges.push_back({begin, scratch.entries.size(), static_cast<uint32_t>(p), reader.markers()});
    }
  }
  if (alone) return true;
  if (scratch.ranges.size() == 1) {
    const Range& only = scratch.ranges[0];
    append_live(scratch.entries, only.begin, only.end, only.markers, out);
  } else if (!scratch.ranges.empty()) {
    merge_pieces(scratch.entries, scratch.ranges, out);
  }
  // A common term's entries are not kept between calls: the server that
  // searches beside the application counts every megabyte it holds.
  if (scratch.entries.capacity() > kKeptScratchEntries) std::vector<TermPosting>().swap(scratch.entries);
  return true;
}

// Positions are four bytes each: this many are a list of entries' worth.
constexpr size_t kKeptScratchPositions = 4 * kKeptScratchEntries;

template <class T>
void release_above(std::vector<T>& list, size_t kept) {
  if (list.capacity() > kept) std::vector<T>().swap(list);
}

// A phrase's lists are not kept between calls either.
void release_phrase_scratch(Scratch& scratch) {
  for (PositionList* list : {&scratch.read, &scratch.starts}) {
    release_above(list->entries, kKeptScratchEntries);
    release_above(list->positions, kKeptScratchPositions);
  }
  release_above(scratch.decided, kKeptScratchPositions);
  release_above(scratch.row_positions, kKeptScratchPositions);
}

// The term's entries of every piece, with their positions, onto
// scratch.read (scratch.ranges marking each piece's).
db::Result<bool> read_term_positions(Records& records, db::CachedStatement& page_stmt, Scratch& scratch,
                                     std::string_view term) {
  scratch.read.clear();
  scratch.ranges.clear();
  if (term.empty()) return true;
  scratch.key.assign(1, kMainIndexByte);
  scratch.key.append(term);
  for (size_t p = 0; p < scratch.pieces.size(); ++p) {
    const Piece& piece = scratch.pieces[p];
    auto page = first_page_of(page_stmt, piece, scratch.key);
    if (!page) return std::unexpected(page.error());
    const size_t begin = scratch.read.entries.size();
    Positions positions(scratch.read);
    PieceReader<Positions> reader(records, piece, positions);
    auto read = reader.read(*page, scratch.key, scratch.term);
    if (!read || !*read) return read;
    const size_t end = scratch.read.entries.size();
    if (end != begin) scratch.ranges.push_back({begin, end, static_cast<uint32_t>(p), reader.markers()});
  }
  return true;
}

// scratch.starts narrowed by the term at offset (see NarrowStarts).
db::Result<bool> narrow_by_term(Records& records, db::CachedStatement& page_stmt, Scratch& scratch,
                                std::string_view term, uint32_t offset) {
  if (term.empty()) {
    scratch.starts.clear();
    return true;
  }
  scratch.key.assign(1, kMainIndexByte);
  scratch.key.append(term);
  NarrowStarts narrow(scratch.starts, scratch.decided, scratch.row_positions, offset);
  for (size_t p = 0; p < scratch.pieces.size() && !narrow.all_decided(); ++p) {
    const Piece& piece = scratch.pieces[p];
    auto page = first_page_of(page_stmt, piece, scratch.key);
    if (!page) return std::unexpected(page.error());
    narrow.next_piece();
    PieceReader<NarrowStarts> reader(records, piece, narrow);
    auto read = reader.read(*page, scratch.key, scratch.term);
    if (!read || !*read) return read;
  }
  narrow.finish_term();
  return true;
}

// Each row's newest entry of scratch.read, those with instances, to out.
template <class Sink>
void newest_entries(Scratch& scratch, Sink& out) {
  if (scratch.ranges.size() == 1) {
    const Range& only = scratch.ranges[0];
    append_live(scratch.read.entries, only.begin, only.end, only.markers, out);
  } else if (!scratch.ranges.empty()) {
    merge_pieces(scratch.read.entries, scratch.ranges, out);
  }
}

// The pages a term's lists can fill in the index, summed over its pieces:
// from the page where FTS5 looks for the term to the page where the next
// term starts (the index of pages names the first term each page starts,
// so no later term starts in between). A list within one page counts 0 or
// 1, a common trigram's one a few hundred rows; a term a piece lacks counts
// what the term before it fills there, so the figure bounds a term's share
// of the index from above. Two indexed look-ups a piece.
db::Result<int64_t> term_pages_spanned(db::CachedStatement& page_stmt, db::CachedStatement& next_stmt,
                                       const std::vector<Piece>& pieces, std::string_view key) {
  int64_t pages = 0;
  for (const Piece& piece : pieces) {
    auto first = first_page_of(page_stmt, piece, key);
    if (!first) return std::unexpected(first.error());
    next_stmt->reset();
    next_stmt->bind(1, piece.id);
    next_stmt->bind(2, db::Blob(reinterpret_cast<const unsigned char*>(key.data()), key.size()));
    auto row = next_stmt->step();
    if (!row) return std::unexpected(row.error());
    const int64_t next = *row ? std::min(next_stmt->column_int(0) >> 1, piece.last_page + 1) : piece.last_page + 1;
    next_stmt->reset();
    pages += std::max<int64_t>(next - *first, 0);
  }
  return pages;
}

// The terms a phrase's rows are found and checked by, in the order they
// are read: the term whose lists fill the fewest pages first (the earliest
// of those equally rare), then the others kept, from the rarest on. The
// rarest term bounds the candidates, so a phrase that starts with a common
// trigram costs what its rarest one costs; each later term's list is only
// stepped over outside them, which for a long phrase of common trigrams is
// most of the cost. Not every term is needed: a trigram is its three
// characters (case folded one by one) and the index holds one at every
// character of a text, so terms whose characters together cover the
// phrase's pin every character of a match, and the terms between them then
// match too. The terms kept are the cover whose lists fill the fewest
// pages, with the rarest term among them; the rows found are those every
// term gives.
db::Result<std::vector<size_t>> terms_to_read(db::Connection& conn, db::CachedStatement& page_stmt,
                                              std::span<const std::string> terms, Scratch& scratch) {
  std::vector<size_t> order(terms.size());
  for (size_t i = 0; i < terms.size(); ++i) order[i] = i;
  if (terms.size() < 2) return order;
  auto next_stmt = conn.prepare_cached(kNextTermPageSql);
  if (!next_stmt) return std::unexpected(next_stmt.error());
  std::vector<int64_t> pages(terms.size());
  for (size_t i = 0; i < terms.size(); ++i) {
    scratch.key.assign(1, kMainIndexByte);
    scratch.key.append(terms[i]);
    auto spanned = term_pages_spanned(page_stmt, *next_stmt, scratch.pieces, scratch.key);
    if (!spanned) return std::unexpected(spanned.error());
    pages[i] = *spanned;
  }
  std::ranges::stable_sort(order, [&](size_t a, size_t b) { return pages[a] < pages[b]; });
  const size_t driver = order.front();
  // cheapest[j]: the fewest pages (and terms, at equal pages) of a cover
  // of the characters up to term j's last whose rightmost term is j; the
  // first and the last term are in every cover. The driver is read anyway.
  std::vector<int64_t> cheapest(terms.size());
  std::vector<size_t> before(terms.size(), 0);
  for (size_t j = 0; j < terms.size(); ++j) {
    const int64_t own = j == driver ? 0 : pages[j] + 1;
    if (j == 0) {
      cheapest[j] = own;
      continue;
    }
    size_t best = j - 1;
    for (size_t k = j >= 3 ? j - 3 : 0; k < j; ++k) {
      if (cheapest[k] < cheapest[best]) best = k;
    }
    cheapest[j] = own + cheapest[best];
    before[j] = best;
  }
  std::vector<bool> kept(terms.size(), false);
  kept[driver] = true;
  for (size_t j = terms.size() - 1;; j = before[j]) {
    kept[j] = true;
    if (j == 0) break;
  }
  std::erase_if(order, [&](size_t i) { return !kept[i]; });
  return order;
}

// Makes a term's positions, read at its offset in the phrase, the
// positions where the phrase would start (offset less); instances too near
// the text's start to follow the terms before them go, and so do rows left
// without any.
void shift_to_phrase_starts(PositionList& starts, uint32_t offset) {
  if (offset == 0) return;
  std::vector<PositionEntry>& rows = starts.entries;
  size_t kept = 0;
  for (PositionEntry row : rows) {
    uint32_t* at = starts.positions.data() + row.at;
    uint32_t skipped = 0;
    while (skipped < row.instances && at[skipped] < offset) ++skipped;
    row.at += skipped;
    row.instances -= skipped;
    if (row.instances == 0) continue;
    for (uint32_t i = 0; i < row.instances; ++i) starts.positions[row.at + i] -= offset;
    rows[kept++] = row;
  }
  rows.resize(kept);
}

// The driving term's rows and positions onto scratch.starts.
db::Result<bool> first_term_starts(Records& records, db::CachedStatement& page_stmt, Scratch& scratch,
                                   std::string_view term) {
  PositionList& starts = scratch.starts;
  auto read = read_term_positions(records, page_stmt, scratch, term);
  if (!read || !*read) return read;
  if (scratch.ranges.size() == 1 && !scratch.ranges[0].markers) {
    std::swap(starts.entries, scratch.read.entries);  // one piece's rows, none deleted: the list as it is
  } else {
    // Room for them all at once: a common term's merged list grown by
    // doubling copied itself over again and again.
    starts.entries.reserve(scratch.read.entries.size());
    CopyEntries copy(starts.entries);
    newest_entries(scratch, copy);
  }
  // The newest entries' positions, where they were read.
  std::swap(starts.positions, scratch.read.positions);
  scratch.read.clear();
  return true;
}

// Keeps of the first term's rows those the caller chooses (see
// FirstTermChoice); their positions stay where they are.
void keep_chosen(PositionList& starts, const FirstTermChoice& choose) {
  std::optional<std::vector<int64_t>> kept =
      choose(starts.entries.size(), [&](const PostingVisitor& visit) {
        for (const PositionEntry& row : starts.entries) visit(row.rowid, row.instances);
      });
  if (!kept) return;
  std::ranges::sort(*kept);
  std::vector<PositionEntry>& rows = starts.entries;
  size_t out = 0, at = 0;
  for (const int64_t rowid : *kept) {
    at = first_at_least(rows, at, rows.size(), rowid);
    if (at == rows.size()) break;
    if (rows[at].rowid == rowid) rows[out++] = rows[at++];
  }
  rows.resize(out);
}

// The phrase's rows and starts onto scratch.starts: the rarest term's rows
// and positions (terms_to_read; those the caller keeps of them, given a
// choice), made the phrase's possible starts, then narrowed by each other
// term read in turn, of which only the entries of rows still in the running are
// decoded. So at most the rarest term's entries and the candidates are
// held at a time.
db::Result<bool> read_phrase_starts(db::Connection& conn, std::span<const std::string> terms,
                                    const FirstTermChoice* choice, Scratch& scratch) {
  PositionList& starts = scratch.starts;
  starts.clear();
  auto shape = read_shape(conn, scratch.pieces);
  if (!shape || !*shape) return shape;
  if (scratch.pieces.empty()) return true;
  auto page_stmt = conn.prepare_cached(kFirstPageSql);
  if (!page_stmt) return std::unexpected(page_stmt.error());
  auto record_stmt = conn.prepare_cached(kRecordsSql);
  if (!record_stmt) return std::unexpected(record_stmt.error());
  Records records(std::move(*record_stmt));
  auto order = terms_to_read(conn, *page_stmt, terms, scratch);
  if (!order) return std::unexpected(order.error());
  const size_t driver = order->front();
  auto read = first_term_starts(records, *page_stmt, scratch, terms[driver]);
  if (read && *read) shift_to_phrase_starts(starts, static_cast<uint32_t>(driver));
  if (read && *read && choice != nullptr) keep_chosen(starts, *choice);
  if (!read || !*read) {
    starts.clear();
    return read;
  }
  for (size_t k = 1; k < order->size() && !starts.entries.empty(); ++k) {
    const size_t i = (*order)[k];
    read = narrow_by_term(records, *page_stmt, scratch, terms[i], static_cast<uint32_t>(i));
    if (!read || !*read) {
      starts.clear();
      return read;
    }
  }
  return true;
}

// A row's entry for one of a prefix's terms, in the piece `age` places
// from the newest.
struct PrefixEntry {
  int64_t rowid;
  uint32_t term;  // the term's number among those read
  uint32_t age;
  bool live;      // holds instances (else a delete marker)
};

// Each entry of a prefix's terms onto a list, with the term being read;
// satisfied once the list holds more than `most`.
class PrefixEntries {
 public:
  PrefixEntries(std::vector<PrefixEntry>& into, size_t most) : into_(into), most_(most) {}

  void begin_piece(uint32_t age) { age_ = age; }
  void begin_term(std::string_view name) {
    auto [at, added] = terms_.try_emplace(std::string(name), static_cast<uint32_t>(terms_.size()));
    term_ = at->second;
  }

  void make_room(size_t more) { make_room_on(into_, std::min(more, most_ + 1)); }
  void start(int64_t /*rowid*/) { count_ = 0; }
  bool stretch(const uint8_t* at, const uint8_t* end) { return count_positions(at, end, count_); }
  bool finish(int64_t rowid, uint64_t bytes) {
    if ((count_ == 0) != (bytes == 0)) return false;
    into_.push_back({rowid, term_, age_, count_ != 0});
    return true;
  }
  bool satisfied() const { return into_.size() > most_; }

 private:
  std::vector<PrefixEntry>& into_;
  const size_t most_;
  std::map<std::string, uint32_t, std::less<>> terms_;
  uint32_t term_ = 0;
  uint32_t age_ = 0;
  uint32_t count_ = 0;
};

// The rows of every term starting with prefix, read into entries (false:
// an index not in the shape read here); more than `most` entries end the
// reading early with too_many set.
db::Result<bool> read_prefix_entries(db::Connection& conn, std::string_view prefix, size_t most,
                                     std::vector<PrefixEntry>& entries, bool& too_many, bool& markers) {
  Scratch& scratch = conn.attachment<Scratch>();
  auto shape = read_shape(conn, scratch.pieces);
  if (!shape || !*shape) return shape;
  if (scratch.pieces.empty()) return true;
  scratch.key.assign(1, kMainIndexByte);
  scratch.key.append(prefix);
  auto page_stmt = conn.prepare_cached(kFirstPageSql);
  if (!page_stmt) return std::unexpected(page_stmt.error());
  auto record_stmt = conn.prepare_cached(kRecordsSql);
  if (!record_stmt) return std::unexpected(record_stmt.error());
  Records records(std::move(*record_stmt));
  PrefixEntries into(entries, most);
  for (size_t p = 0; p < scratch.pieces.size(); ++p) {
    const Piece& piece = scratch.pieces[p];
    auto page = first_page_of(*page_stmt, piece, scratch.key);
    if (!page) return std::unexpected(page.error());
    into.begin_piece(static_cast<uint32_t>(p));
    PieceReader<PrefixEntries> reader(records, piece, into);
    auto read = reader.read_prefixed(*page, scratch.key, scratch.term,
                                     [&](std::string_view name) { into.begin_term(name); });
    if (!read || !*read) return read;
    markers |= reader.markers();
    if (into.satisfied()) {
      too_many = true;
      return true;
    }
  }
  return true;
}

int keep_token(void* context, int /*flags*/, const char* token, int size, int /*start*/, int /*end*/) {
  static_cast<std::vector<std::string>*>(context)->emplace_back(token, static_cast<size_t>(size));
  return SQLITE_OK;
}

}  // namespace term_pages
}  // namespace

db::Result<fts5_api*> fts5_api_of(db::Connection& conn) {
  auto stmt = conn.prepare_cached("SELECT fts5(?1)");
  if (!stmt) return std::unexpected(stmt.error());
  fts5_api* api = nullptr;
  sqlite3_bind_pointer((*stmt)->raw(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  if (auto done = (*stmt)->run(); !done) return std::unexpected(done.error());
  if (api == nullptr) return std::unexpected(db::DbError{db::DbError::Kind::Sqlite, SQLITE_ERROR, "fts5 is not available"});
  return api;
}

db::Result<std::vector<std::string>> index_terms_of(db::Connection& conn, std::string_view text) {
  using namespace term_pages;
  if (text.size() > static_cast<size_t>(INT_MAX)) return std::unexpected(db::DbError::invalid_argument("text too long"));
  auto api = fts5_api_of(conn);
  if (!api) return std::unexpected(api.error());
  auto failed = [](int rc) { return std::unexpected(db::DbError{db::DbError::Kind::Sqlite, rc, sqlite3_errstr(rc)}); };
  void* user_data = nullptr;
  fts5_tokenizer tokenizer{};
  int rc = (*api)->xFindTokenizer(*api, "trigram", &user_data, &tokenizer);
  if (rc != SQLITE_OK) return failed(rc);
  Fts5Tokenizer* instance = nullptr;
  rc = tokenizer.xCreate(user_data, nullptr, 0, &instance);
  if (rc != SQLITE_OK) return failed(rc);
  std::vector<std::string> terms;
  rc = tokenizer.xTokenize(instance, &terms, FTS5_TOKENIZE_DOCUMENT, text.data(), static_cast<int>(text.size()),
                           &keep_token);
  tokenizer.xDelete(instance);
  if (rc != SQLITE_OK) return failed(rc);
  return terms;
}

namespace {

// read(), in the caller's read transaction or one of its own.
template <class Read>
db::Result<bool> read_in_snapshot(db::Connection& conn, const Read& read) {
  sqlite3* db = conn.raw();
  // A transaction that wrote may have FTS5's latest changes in memory only.
  if (sqlite3_txn_state(db, "main") == SQLITE_TXN_WRITE) return false;
  // Every record must come from one snapshot.
  std::optional<db::Transaction> own;
  if (sqlite3_get_autocommit(db) != 0) {
    auto begun = db::Transaction::begin(conn, db::Transaction::Mode::Deferred);
    if (!begun) return std::unexpected(begun.error());
    own.emplace(std::move(*begun));
  }
  return read();
}

db::Result<bool> read_in_snapshot(db::Connection& conn, std::string_view term, term_pages::PostingSink& out) {
  return read_in_snapshot(conn, [&] { return term_pages::read_postings(conn, term, out); });
}

}  // namespace

db::Result<bool> read_term_postings(db::Connection& conn, std::string_view term, std::vector<TermPosting>& out) {
  out.clear();
  term_pages::PostingSink sink(out);
  auto read = read_in_snapshot(conn, term, sink);
  if (!read || !*read) {
    out.clear();
    return read;
  }
  // A piece's delete markers, when the index is in one piece.
  std::erase_if(out, [](const TermPosting& e) { return e.instances == 0; });
  return read;
}

db::Result<bool> read_term_postings(db::Connection& conn, std::string_view term, const PostingVisitor& each) {
  term_pages::PostingSink sink(each);
  return read_in_snapshot(conn, term, sink);
}

db::Result<PrefixRows> read_prefix_rows(db::Connection& conn, std::string_view prefix, size_t most,
                                        const RowVisitor& each) {
  using namespace term_pages;
  if (prefix.empty()) return std::unexpected(db::DbError::invalid_argument("a prefix needs at least one byte"));
  std::vector<PrefixEntry> entries;
  bool too_many = false, markers = false;
  auto read = read_in_snapshot(
      conn, [&] { return read_prefix_entries(conn, prefix, most, entries, too_many, markers); });
  if (!read) return std::unexpected(read.error());
  if (!*read) return PrefixRows::Unknown;
  if (too_many) return PrefixRows::TooMany;
  if (markers) {
    // For each term and row the newest piece's entry decides; a marker
    // there means the row no longer holds the term.
    std::ranges::sort(entries, [](const PrefixEntry& a, const PrefixEntry& b) {
      return std::tie(a.term, a.rowid, a.age) < std::tie(b.term, b.rowid, b.age);
    });
    for (size_t i = 0; i < entries.size(); ++i) {
      const bool newest = i == 0 || entries[i].term != entries[i - 1].term || entries[i].rowid != entries[i - 1].rowid;
      if (newest && entries[i].live) each(entries[i].rowid);
    }
  } else {
    // Without markers every entry is a row that holds its term (an edited
    // row's older entry included: it holds the term too).
    for (const PrefixEntry& entry : entries) each(entry.rowid);
  }
  return PrefixRows::Read;
}

namespace {

db::Result<bool> read_phrase_rows(db::Connection& conn, std::span<const std::string> terms,
                                  const FirstTermChoice* choice, const PhraseVisitor& each) {
  using namespace term_pages;
  if (terms.empty()) return std::unexpected(db::DbError::invalid_argument("a phrase needs at least one term"));
  Scratch& scratch = conn.attachment<Scratch>();
  auto read = read_in_snapshot(conn, [&] { return read_phrase_starts(conn, terms, choice, scratch); });
  if (read && *read) {
    // No statement of the reader's is running now: `each` may use the connection.
    const PositionList& starts = scratch.starts;
    for (const PositionEntry& row : starts.entries) each(row.rowid, starts.of(row));
  }
  scratch.starts.clear();
  release_phrase_scratch(scratch);
  return read;
}

}  // namespace

db::Result<bool> read_phrase_postings(db::Connection& conn, std::span<const std::string> terms,
                                      const PhraseVisitor& each) {
  return read_phrase_rows(conn, terms, nullptr, each);
}

db::Result<bool> read_phrase_postings(db::Connection& conn, std::span<const std::string> terms,
                                      const FirstTermChoice& choice, const PhraseVisitor& each) {
  return read_phrase_rows(conn, terms, &choice, each);
}

}  // namespace quil::search
