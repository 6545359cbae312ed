#include "mcp/entity_tools.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include <sqlite3.h>

#include "meetings/segment_blocks.hpp"
#include "util/byte_pack.hpp"
#include "util/mail_domains.hpp"
#include "util/query_text.hpp"
#include "util/text_case.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::mcp {
namespace {

constexpr int64_t kEntityMaxLimit = 50;
constexpr size_t kRecentMeetings = 5;

// The statements of search_entities: the entity columns that
// knowledge::read_entity_row takes, ?1 the type, ?2 the pattern, ?3 the
// limit. No tool shows when an entity was last seen, so the statements do
// not look for it: last_seen is the entity's creation time.
constexpr std::string_view kEntityHead = "SELECT e.id, e.name, e.entity_type, e.role,\n";
constexpr std::string_view kAllMentions =
    "(SELECT COUNT(*) FROM entity_mentions em WHERE em.entity_id = e.id) as mention_count,\n";
constexpr std::string_view kEntityRest =
    "e.created_at,\n"
    "e.created_at AS last_seen,\n"
    "e.aliases,\n"
    "e.crm_url";
constexpr std::string_view kEntityMatch =
    "\nFROM entities e\n"
    "WHERE e.entity_type = ?1 AND (e.name LIKE ?2 OR e.aliases LIKE ?2)";
constexpr std::string_view kEntityOrder = "\nORDER BY mention_count DESC\nLIMIT ?3";

// Where a trash exists, the matching entities come with all their mentions
// and are ranked here: an entity's live mentions are all its mentions less
// those in trashed meetings, which are read once from the trash's side (a
// few meetings, by the mentions' meeting index) rather than by probing the
// trash once per mention.
constexpr std::string_view kTrashedMentions =
    "SELECT em.entity_id FROM meetings m CROSS JOIN entity_mentions em ON em.meeting_id = m.id\n"
    "WHERE m.deleted_at IS NOT NULL";

const std::string& search_sql(bool has_trash) {
  static const std::string plain = fmt::format("{}{}{}{}{}", kEntityHead, kAllMentions, kEntityRest, kEntityMatch,
                                               kEntityOrder);
  static const std::string matched = fmt::format("{}{}{}{}", kEntityHead, kAllMentions, kEntityRest, kEntityMatch);
  return has_trash ? matched : plain;
}

// The meetings that mention ?1, each once (a meeting mentioned twice comes
// twice, one row after the other: the mentions are read in meeting order),
// with what the hit shows of them, their order key and their attendees'
// addresses: one pass gives the meeting count, the newest ones and the
// domains. The newest are picked while reading, so no row is sorted.
// "m.id IS m.id" (always true) lets the meetings be read from the summary
// index (idx_meetings_summary) alone, where the store has it. {} is the
// attendee column, or NULL in a file older than that column.
constexpr std::string_view kEntityMeetingsHead =
    "SELECT m.id, m.title, m.date, m.duration_sec, m.status, m.participants,\n"
    "COALESCE(m.date, m.created_at), {}\n"
    "FROM entity_mentions em CROSS JOIN meetings m ON m.id = em.meeting_id AND m.id IS m.id\n"
    "WHERE em.entity_id = ?1\n";
constexpr std::string_view kEntityMeetingsOrder = "ORDER BY em.meeting_id";
constexpr std::string_view kMeetingSummaryById =
    "SELECT m.id, m.title, m.date, m.duration_sec, m.status, m.participants\n"
    "FROM meetings m WHERE m.id = ?1 AND m.id IS m.id";
constexpr int kOrderKeyColumn = 6;
constexpr int kAttendeesColumn = 7;
// Keeps a meeting row m only when it is not in the trash.
constexpr std::string_view kTrashFilter = "AND m.deleted_at IS NULL\n";

const std::string& entity_meetings_sql(bool has_trash, bool has_attendees) {
  auto sql = [](bool trash, bool attendees) {
    return fmt::format(fmt::runtime(kEntityMeetingsHead), attendees ? "m.attendee_emails" : "NULL") +
           std::string(trash ? kTrashFilter : "") + std::string(kEntityMeetingsOrder);
  };
  static const std::array<std::string, 4> all = {sql(false, false), sql(false, true), sql(true, false), sql(true, true)};
  return all[(has_trash ? 2 : 0) + (has_attendees ? 1 : 0)];
}

// The text after the last "@", or nothing when there is none or it is empty.
std::optional<std::string> domain_of(std::string_view address) {
  const size_t at = address.rfind('@');
  if (at == std::string_view::npos || at + 1 == address.size()) return std::nullopt;
  return std::string(address.substr(at + 1));
}

// The same, as a view of the address: empty when there is none.
std::string_view domain_view(std::string_view address) {
  const size_t at = address.rfind('@');
  return at == std::string_view::npos ? std::string_view() : address.substr(at + 1);
}

bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool has_ascii_upper(std::string_view text) {
  return std::ranges::any_of(text, [](char c) { return c >= 'A' && c <= 'Z'; });
}

std::optional<std::string> own_domain(db::Connection& conn) {
  auto stmt = conn.prepare_cached("SELECT email FROM users LIMIT 1");
  if (!stmt) return std::nullopt;
  auto row = (*stmt)->step();
  if (!row || !*row) return std::nullopt;
  return domain_of(util::unicode_lower(util::trim_white_space((*stmt)->column_text(0))));
}

// Whether read_meeting_summary can read the row: the storage classes it
// requires, checked without copying anything.
bool readable_summary(const db::Statement& row) {
  auto is = [&](int column, int type) { return row.column_type(column) == type; };
  auto text_or_null = [&](int column) { return is(column, SQLITE_TEXT) || is(column, SQLITE_NULL); };
  return is(0, SQLITE_TEXT) && text_or_null(1) && text_or_null(2) &&
         (is(3, SQLITE_INTEGER) || is(3, SQLITE_NULL)) && is(4, SQLITE_TEXT) && text_or_null(5);
}

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
// Looked up by views of the addresses, so a domain already held costs no copy.
using DomainSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// Adds the domains of one comma-separated attendee list: each address
// trimmed and lower-cased, its text after the last "@", without personal
// web-mail and the user's own domain. Most addresses are ASCII, whose lower
// case is its letters' alone, and are read in place; others take the full
// mapping over the whole address.
void add_domains(std::string_view list, const std::optional<std::string>& own, DomainSet& domains) {
  std::string lowered;
  for (size_t start = 0; start <= list.size();) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    const std::string_view address = util::trim_white_space(list.substr(start, comma - start));
    start = comma + 1;
    std::string_view domain;
    if (!is_ascii(address)) {
      lowered = util::unicode_lower(address);
      domain = domain_view(lowered);
    } else {
      domain = domain_view(address);
      if (has_ascii_upper(domain)) {
        lowered = util::ascii_lower(domain);
        domain = lowered;
      }
    }
    if (domain.empty() || util::is_personal_mail_domain(domain) || (own && domain == *own)) continue;
    if (domains.find(domain) == domains.end()) domains.emplace(domain);
  }
}

// A value of the meetings' order key, ordered as SQLite orders values: NULL
// first, then numbers (integers and reals by value), then texts and then
// blobs, each byte by byte.
struct OrderKeyView {
  int rank = 0;  // 0 NULL, 1 number, 2 text, 3 blob
  long double number = 0;
  std::string_view bytes;
};

struct OrderKey {
  int rank = 0;
  long double number = 0;
  std::string bytes;

  OrderKeyView view() const { return {.rank = rank, .number = number, .bytes = bytes}; }
  // Takes the key's value, reusing the bytes already held.
  void assign(const OrderKeyView& key) {
    rank = key.rank;
    number = key.number;
    bytes.assign(key.bytes);
  }
};

OrderKeyView order_key_at(const db::Statement& row, int column) {
  switch (row.column_type(column)) {
    case SQLITE_NULL: return {};
    case SQLITE_INTEGER: return {.rank = 1, .number = static_cast<long double>(row.column_int(column))};
    case SQLITE_FLOAT: return {.rank = 1, .number = row.column_double(column)};
    case SQLITE_TEXT: return {.rank = 2, .bytes = row.column_view(column)};
    default: {
      sqlite3_stmt* stmt = row.raw();
      const void* blob = sqlite3_column_blob(stmt, column);
      return {.rank = 3,
              .bytes = {static_cast<const char*>(blob), static_cast<size_t>(sqlite3_column_bytes(stmt, column))}};
    }
  }
}

// Below zero when a sorts before b, zero when they sort as equal.
int compare_keys(const OrderKeyView& a, const OrderKeyView& b) {
  if (a.rank != b.rank) return a.rank < b.rank ? -1 : 1;
  if (a.rank == 1) return a.number < b.number ? -1 : (a.number > b.number ? 1 : 0);
  return a.bytes.compare(b.bytes);
}

// The ids of the newest few meetings, newest first; meetings whose keys
// are equal stay in the order they were offered, as a stable sort would
// leave them. Offering copies nothing unless the meeting ranks, and then
// into buffers kept from earlier offers.
class NewestMeetings {
 public:
  explicit NewestMeetings(size_t keep) : slots_(keep), order_(keep) {
    for (size_t i = 0; i < keep; ++i) order_[i] = i;
  }

  void offer(std::string_view id, const OrderKeyView& key) {
    if (slots_.empty() || (size_ == slots_.size() && compare_keys(key, slots_[order_[size_ - 1]].key.view()) <= 0)) {
      return;
    }
    size_t at = 0;
    while (at < size_ && compare_keys(key, slots_[order_[at]].key.view()) <= 0) ++at;
    // The slot that takes it: a free one, or the last one's when full, which
    // drops out. Only the order moves; the slots keep their buffers.
    const size_t last = size_ < slots_.size() ? size_++ : size_ - 1;
    const size_t slot = order_[last];
    std::copy_backward(order_.begin() + static_cast<ptrdiff_t>(at), order_.begin() + static_cast<ptrdiff_t>(last),
                       order_.begin() + static_cast<ptrdiff_t>(last) + 1);
    order_[at] = slot;
    slots_[slot].key.assign(key);
    slots_[slot].id.assign(id);
  }

  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (size_t i = 0; i < size_; ++i) out.push_back(slots_[order_[i]].id);
    return out;
  }

 private:
  struct Slot {
    OrderKey key;
    std::string id;
  };
  std::vector<Slot> slots_;
  std::vector<size_t> order_;  // slot indices, newest first
  size_t size_ = 0;
};

// The summaries of the meetings with these ids, in the same order; one
// that cannot be read is left out.
// read_through turns false when a read failed (rather than found nothing).
std::vector<McpMeetingSummary> read_summaries(db::Connection& conn, const std::vector<std::string>& ids,
                                              bool& read_through) {
  std::vector<McpMeetingSummary> out;
  if (ids.empty()) return out;
  auto stmt = conn.prepare_cached(kMeetingSummaryById);
  if (!stmt) {
    read_through = false;
    return out;
  }
  for (const std::string& id : ids) {
    (*stmt)->reset();
    (*stmt)->bind(1, id);
    auto row = (*stmt)->step();
    if (!row) read_through = false;
    if (!row || !*row) continue;
    if (auto meeting = read_meeting_summary(**stmt)) out.push_back(std::move(*meeting));
  }
  return out;
}

// Each mention in a meeting in the trash, by its entity's id (those whose
// id is not text, which no entity has, are left out).
ToolResult<void> for_each_trashed_mention(db::Connection& conn, const std::function<void(std::string_view)>& visit) {
  auto stmt = conn.prepare_cached(kTrashedMentions);
  if (!stmt) return std::unexpected("Failed to prepare entity search query: " + stmt.error().message());
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected("Failed to read entity row: " + row.error().message());
    if (!*row) return {};
    if ((*stmt)->column_type(0) == SQLITE_TEXT) visit((*stmt)->column_view(0));
  }
}

// How many of each entity's mentions are in the trash, by entity id.
using TrashedMentionCounts = std::unordered_map<std::string, int64_t, TextHash, std::equal_to<>>;

// The entities, each with all its mentions as mention_count, ranked by
// their mentions outside the trash (mention_count becomes that number),
// most first and equal ones in the order given, at most limit (none when
// negative), then without those whose every mention is in the trash. The
// trash's mentions are read from the store unless counted is given.
ToolResult<std::vector<knowledge::Entity>> rank_live(db::Connection& conn, std::vector<knowledge::Entity> entities,
                                                     int64_t limit, const TrashedMentionCounts* counted) {
  std::vector<int64_t> all_mentions;
  std::map<std::string_view, size_t, std::less<>> index_of;
  for (size_t i = 0; i < entities.size(); ++i) {
    all_mentions.push_back(entities[i].mention_count);
    index_of.emplace(entities[i].id, i);
  }
  if (counted != nullptr) {
    for (knowledge::Entity& entity : entities) {
      if (const auto found = counted->find(entity.id); found != counted->end()) entity.mention_count -= found->second;
    }
  } else if (!entities.empty()) {
    auto read = for_each_trashed_mention(conn, [&](std::string_view id) {
      if (auto found = index_of.find(id); found != index_of.end()) --entities[found->second].mention_count;
    });
    if (!read) return std::unexpected(read.error());
  }
  std::vector<size_t> order(entities.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::ranges::stable_sort(order, std::greater<>(), [&](size_t i) { return entities[i].mention_count; });
  if (limit >= 0 && order.size() > static_cast<uint64_t>(limit)) order.resize(static_cast<size_t>(limit));
  std::vector<knowledge::Entity> ranked;
  for (size_t i : order) {
    if (entities[i].mention_count > 0 || all_mentions[i] == 0) ranked.push_back(std::move(entities[i]));
  }
  return ranked;
}

McpEntityHit hit_of(knowledge::Entity entity, EntityMeetings meetings) {
  return {.id = std::move(entity.id),
          .name = std::move(entity.name),
          .role = std::move(entity.role),
          .mention_count = entity.mention_count,
          .meeting_count = meetings.count,
          .recent_meetings = std::move(meetings.recent),
          .aliases = std::move(entity.aliases)};
}

ToolResult<std::vector<knowledge::Entity>> search_counted(db::Connection& conn, const TrashedMeetings& trash,
                                                          knowledge::EntityType type, std::string_view query,
                                                          int64_t limit, const TrashedMentionCounts* counted) {
  auto stmt = conn.prepare_cached(search_sql(trash.has_trash()));
  if (!stmt) return std::unexpected("Failed to prepare entity search query: " + stmt.error().message());
  if (trash.has_trash()) {
    (*stmt)->bind_all(knowledge::to_string(type), "%" + std::string(query) + "%");
  } else {
    (*stmt)->bind_all(knowledge::to_string(type), "%" + std::string(query) + "%", limit);
  }
  std::vector<knowledge::Entity> entities;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected("Failed to read entity row: " + row.error().message());
    if (!*row) break;
    auto entity = knowledge::read_entity_row(**stmt);
    if (!entity) return std::unexpected("Failed to read entity row: " + entity.error());
    entities.push_back(std::move(*entity));
  }
  if (!trash.has_trash()) return entities;
  return rank_live(conn, std::move(entities), limit, counted);
}

}  // namespace

ToolResult<std::vector<knowledge::Entity>> search_entities(db::Connection& conn, const TrashedMeetings& trash,
                                                           knowledge::EntityType type, std::string_view query,
                                                           int64_t limit) {
  return search_counted(conn, trash, type, query, limit, nullptr);
}

namespace {

// One meeting row as an entity's meetings count it, from kEntityMeetingsHead's
// columns (or kEveryMeetingHead's, the same).
struct MentionedMeeting {
  bool text_id = false;
  std::string_view id;  // when text_id
  bool readable = false;  // read_meeting_summary can read the row
  OrderKeyView order_key;
  int attendees_type = SQLITE_NULL;
  std::string_view attendees;  // when text
};

MentionedMeeting mentioned_meeting(const db::Statement& row) {
  MentionedMeeting meeting{.text_id = row.column_type(0) == SQLITE_TEXT,
                           .readable = readable_summary(row),
                           .order_key = order_key_at(row, kOrderKeyColumn),
                           .attendees_type = row.column_type(kAttendeesColumn)};
  if (meeting.text_id) meeting.id = row.column_view(0);
  if (meeting.attendees_type == SQLITE_TEXT) meeting.attendees = row.column_view(kAttendeesColumn);
  return meeting;
}

// What one entity's meetings add up to, from its mentions' meeting rows in
// the mentions' meeting order (a meeting mentioned twice comes twice, one
// row after the other, and counts once).
class EntityMeetingsTally {
 public:
  EntityMeetingsTally(bool with_domains, bool has_attendees, const std::optional<std::string>& own)
      : own_(own), domains_readable_(with_domains && has_attendees), newest_(kRecentMeetings) {}

  void add(const MentionedMeeting& meeting) {
    if (meeting.text_id) {
      if (after_text_id_ && meeting.id == previous_id_) return;  // the same meeting mentioned again
      previous_id_.assign(meeting.id);
      after_text_id_ = true;
    } else {
      after_text_id_ = false;
    }
    if (meeting.readable) {
      ++out_.count;
      newest_.offer(previous_id_, meeting.order_key);
    }
    if (!domains_readable_ || meeting.attendees_type == SQLITE_NULL) return;
    if (meeting.attendees_type != SQLITE_TEXT) {
      domains_readable_ = false;  // a list that is not text: the domains cannot be told
      return;
    }
    add_domains(meeting.attendees, own_, domains_);
  }

  // A read of the rows that failed: the count is short, the domains unknown.
  void failed() { domains_readable_ = read_through_ = false; }

  // The meetings, their newest ones' summaries read now; complete tells
  // whether every read ran to its end.
  EntityMeetings finish(db::Connection& conn, bool& complete) {
    bool summaries_read = true;
    out_.recent = read_summaries(conn, newest_.ids(), summaries_read);
    if (domains_readable_) {
      out_.domains = std::vector<std::string>(domains_.begin(), domains_.end());
      std::ranges::sort(*out_.domains);
    }
    complete = read_through_ && summaries_read;
    return std::move(out_);
  }

 private:
  const std::optional<std::string>& own_;
  EntityMeetings out_;
  DomainSet domains_;
  bool domains_readable_;
  bool read_through_ = true;
  NewestMeetings newest_;
  std::string previous_id_;  // rows of one meeting come together
  bool after_text_id_ = false;
};

// meetings_for_entity, telling through complete whether every read it made
// ran to its end (a failing step, an interrupt say, leaves a shorter answer
// that must not be kept).
EntityMeetings read_entity_meetings(db::Connection& conn, const TrashedMeetings& trash, std::string_view entity_id,
                                    bool with_domains, bool& complete) {
  complete = false;
  // A file older than the attendee column still lists its meetings; its
  // companies' domains cannot be told.
  const bool has_attendees = conn.prepare_cached(entity_meetings_sql(trash.has_trash(), true)).has_value();
  auto stmt = conn.prepare_cached(entity_meetings_sql(trash.has_trash(), has_attendees));
  if (!stmt) return {};
  db::Statement& row = **stmt;
  row.bind(1, entity_id);
  const std::optional<std::string> own = with_domains ? own_domain(conn) : std::nullopt;
  EntityMeetingsTally tally(with_domains, has_attendees, own);
  for (;;) {
    auto step = row.step();
    if (!step) tally.failed();
    if (!step || !*step) break;
    tally.add(mentioned_meeting(row));
  }
  return tally.finish(conn, complete);
}

// What the hits showed of each entity's meetings, kept beside the
// connection for as long as nothing has changed the file: an assistant's
// searches name the same few people and companies again and again, and
// each one's meetings cost a look-up per mention. Any commit to the file
// (by the application or anyone else) drops the whole copy.
// Those taken from the store's copy (restore_entity_copy) stay packed until
// a search asks for them: most are never asked for in a server's life.
using EntityKey = std::pair<std::string, bool>;  // (id, with domains)
struct KeptEntityMeetings {
  meetings::FileChangeWatch watch;
  std::map<EntityKey, EntityMeetings> by_entity;
  std::string packed;
  // Where each entity's bytes lie in packed (offset, length); none of them
  // in by_entity.
  std::map<EntityKey, std::pair<size_t, size_t>> packed_at;
  // The trash's mentions by entity, so a search need not read them; with
  // the rest, where the store has a trash.
  std::optional<TrashedMentionCounts> trashed;
  bool read_ahead = false;  // keep_entity_copy ran to its end since the copy was last emptied

  void clear() {
    by_entity.clear();
    packed_at.clear();
    packed.clear();
    trashed.reset();
    read_ahead = false;
  }
  bool holds(const EntityKey& key) const { return by_entity.contains(key) || packed_at.contains(key); }
  // The entity's kept meetings, unpacked now where they were packed;
  // nullptr when none are kept (or their bytes do not read).
  const EntityMeetings* find(const EntityKey& key);
};

}  // namespace

EntityMeetings meetings_for_entity(db::Connection& conn, const TrashedMeetings& trash, std::string_view entity_id,
                                   bool with_domains) {
  bool complete = false;
  return read_entity_meetings(conn, trash, entity_id, with_domains, complete);
}

namespace {

// The connection's kept meetings, current inside the caller's snapshot
// (emptied when the file changed since they were read); nullptr when the
// file's state cannot be told.
KeptEntityMeetings* current_entity_meetings(db::Connection& conn) {
  KeptEntityMeetings& kept = conn.attachment<KeptEntityMeetings>();
  auto unchanged = kept.watch.unchanged(conn);
  if (!unchanged || !*unchanged) kept.clear();
  if (!unchanged) {
    kept.watch.forget();
    return nullptr;
  }
  kept.watch.note();
  return &kept;
}

}  // namespace

namespace {

// The read-ahead's meetings come from one pass of the meetings and one of
// the mentions, both in meeting id order, joined here as they come (rather
// than with one look-up per mention, which costs several times more): the
// same columns as kEntityMeetingsHead's, with the same trash filter, so
// each entity meets its meetings in the order of its own read. Both id
// columns have text affinity (their values are text or blobs, never
// numbers): ids that sort as equal are the ones the join matches.
constexpr std::string_view kEveryMeetingHead =
    "SELECT m.id, m.title, m.date, m.duration_sec, m.status, m.participants,\n"
    "COALESCE(m.date, m.created_at), {}\n"
    "FROM meetings m WHERE m.id IS m.id\n";
constexpr std::string_view kEveryMeetingOrder = "ORDER BY m.id";
constexpr std::string_view kEveryMention = "SELECT meeting_id, entity_id FROM entity_mentions ORDER BY meeting_id, entity_id";

using Tallies = std::unordered_map<std::string, EntityMeetingsTally, TextHash, std::equal_to<>>;

// Adds every mention of the tallied entities; false when a read failed (an
// interrupt, say), which leaves the tallies short.
bool tally_every_mention(db::Connection& conn, const TrashedMeetings& trash, bool has_attendees, Tallies& tallies) {
  const std::string sql = fmt::format(fmt::runtime(kEveryMeetingHead), has_attendees ? "m.attendee_emails" : "NULL") +
                          std::string(trash.has_trash() ? kTrashFilter : "") + std::string(kEveryMeetingOrder);
  auto meetings = conn.prepare_cached(sql);
  auto mentions = conn.prepare_cached(kEveryMention);
  if (!meetings || !mentions) return false;
  db::Statement& meeting = **meetings;
  db::Statement& mention = **mentions;
  // The meeting row the mentions have reached, its id, and what the
  // tallies take of it once a mention names it; all valid until it steps.
  db::Result<bool> meeting_row = false;
  OrderKeyView meeting_id;
  std::optional<MentionedMeeting> current;
  auto next_meeting = [&] {
    meeting_row = meeting.step();
    if (meeting_row && *meeting_row) meeting_id = order_key_at(meeting, 0);
    current.reset();
    return meeting_row.has_value();
  };
  if (!next_meeting()) return false;
  for (;;) {
    auto mention_row = mention.step();
    if (!mention_row) return false;
    if (!*mention_row) return true;
    // A mention by an entity id that is not text is in no entity's read.
    if (mention.column_type(1) != SQLITE_TEXT) continue;
    const OrderKeyView named = order_key_at(mention, 0);
    if (named.rank == 0) continue;
    while (*meeting_row && compare_keys(meeting_id, named) < 0) {
      if (!next_meeting()) return false;
    }
    if (!*meeting_row) return true;  // no meeting left for this mention or any after it
    if (compare_keys(meeting_id, named) != 0) continue;
    if (const auto tally = tallies.find(mention.column_view(1)); tally != tallies.end()) {
      if (!current) current = mentioned_meeting(meeting);
      tally->second.add(*current);
    }
  }
}

}  // namespace

void ready_entity_reads(db::Connection& conn) {
  const TrashedMeetings trash(conn);
  for (const bool attendees : {false, true}) (void)conn.prepare_cached(entity_meetings_sql(trash.has_trash(), attendees));
  (void)conn.prepare_cached(kMeetingSummaryById);
  (void)conn.prepare_cached(kTrashedMentions);
  (void)own_domain(conn);
}

void keep_entity_copy(db::Connection& conn, size_t per_type) {
  if (sqlite3_db_readonly(conn.raw(), "main") != 1) return;
  auto snapshot = db::ReadSnapshot::begin(conn);
  if (!snapshot) return;
  KeptEntityMeetings* kept = current_entity_meetings(conn);
  if (kept == nullptr || kept->read_ahead) return;  // unknown, or read since the file last changed
  const TrashedMeetings trash(conn);
  const bool has_attendees = conn.prepare_cached(entity_meetings_sql(trash.has_trash(), true)).has_value();
  const std::optional<std::string> own = own_domain(conn);
  // The entities to read, companies first (each shows its domains too), each
  // kind most mentioned first; those a search read since the copy was
  // emptied are not read again.
  std::vector<std::pair<std::string, bool>> wanted;  // (id, with domains)
  Tallies tallies;
  for (const auto& [type, with_domains] : {std::pair(knowledge::EntityType::Company, true),
                                           std::pair(knowledge::EntityType::Person, false)}) {
    auto entities = search_entities(conn, trash, type, "", static_cast<int64_t>(per_type));
    if (!entities) return;
    for (const knowledge::Entity& entity : *entities) {
      if (kept->holds(std::pair(entity.id, with_domains))) continue;
      if (tallies.try_emplace(entity.id, with_domains, has_attendees, own).second) wanted.emplace_back(entity.id, with_domains);
    }
  }
  // Cut short (a request came), it keeps nothing: the next idle spell reads again.
  if (!wanted.empty() && !tally_every_mention(conn, trash, has_attendees, tallies)) return;
  for (auto& [id, with_domains] : wanted) {
    bool complete = false;
    EntityMeetings read = tallies.at(id).finish(conn, complete);
    if (!complete) return;
    kept->by_entity.emplace(std::pair(std::move(id), with_domains), std::move(read));
  }
  if (trash.has_trash()) {
    TrashedMentionCounts counts;
    if (!for_each_trashed_mention(conn, [&](std::string_view id) {
          if (auto found = counts.find(id); found != counts.end()) {
            ++found->second;
          } else {
            counts.emplace(id, 1);
          }
        })) {
      return;
    }
    kept->trashed = std::move(counts);
  }
  kept->read_ahead = true;
}

namespace {

constexpr uint32_t kEntityCopyFormat = 0x33544e45;  // "ENT3"

void pack_summary(util::BytePacker& out, const McpMeetingSummary& meeting) {
  out.text(meeting.id);
  out.optional_text(meeting.title);
  out.optional_text(meeting.date);
  out.value(static_cast<uint8_t>(meeting.duration_sec.has_value()));
  out.value(meeting.duration_sec.value_or(0));
  out.text(meeting.status);
  out.optional_text(meeting.participants);
}

McpMeetingSummary read_summary(util::ByteReader& in) {
  McpMeetingSummary meeting{.id = std::string(in.text()), .title = in.optional_text(), .date = in.optional_text()};
  const bool has_duration = in.value<uint8_t>() != 0;
  const auto duration = in.value<int64_t>();
  if (has_duration) meeting.duration_sec = duration;
  meeting.status = std::string(in.text());
  meeting.participants = in.optional_text();
  return meeting;
}

std::string pack_entity_meetings(const EntityMeetings& meetings) {
  util::BytePacker out;
  out.value(meetings.count);
  out.value(static_cast<uint64_t>(meetings.recent.size()));
  for (const McpMeetingSummary& meeting : meetings.recent) pack_summary(out, meeting);
  out.value(static_cast<uint8_t>(meetings.domains.has_value()));
  if (meetings.domains) {
    out.value(static_cast<uint64_t>(meetings.domains->size()));
    for (const std::string& domain : *meetings.domains) out.text(domain);
  }
  return out.take();
}

std::optional<EntityMeetings> unpack_entity_meetings(std::string_view bytes) {
  util::ByteReader in(bytes);
  EntityMeetings meetings{.count = in.value<int64_t>()};
  const auto recent = in.value<uint64_t>();
  for (uint64_t r = 0; r < recent && in.ok(); ++r) meetings.recent.push_back(read_summary(in));
  if (in.value<uint8_t>() != 0) {
    const auto domains = in.value<uint64_t>();
    meetings.domains.emplace();
    for (uint64_t d = 0; d < domains && in.ok(); ++d) meetings.domains->emplace_back(in.text());
  }
  if (!in.done()) return std::nullopt;
  return meetings;
}

}  // namespace

const EntityMeetings* KeptEntityMeetings::find(const EntityKey& key) {
  if (const auto known = by_entity.find(key); known != by_entity.end()) return &known->second;
  const auto packed = packed_at.find(key);
  if (packed == packed_at.end()) return nullptr;
  std::optional<EntityMeetings> meetings =
      unpack_entity_meetings(std::string_view(this->packed).substr(packed->second.first, packed->second.second));
  packed_at.erase(packed);
  if (!meetings) return nullptr;
  return &by_entity.emplace(key, std::move(*meetings)).first->second;
}

std::optional<std::string> save_entity_copy(db::Connection& conn, size_t per_type) {
  keep_entity_copy(conn, per_type);
  if (sqlite3_db_readonly(conn.raw(), "main") != 1) return std::nullopt;
  auto snapshot = db::ReadSnapshot::begin(conn);
  if (!snapshot) return std::nullopt;
  KeptEntityMeetings* kept = current_entity_meetings(conn);
  if (kept == nullptr || !kept->read_ahead) return std::nullopt;
  util::BytePacker out;
  out.value(kEntityCopyFormat);
  out.value(static_cast<uint64_t>(kept->by_entity.size() + kept->packed_at.size()));
  for (const auto& [key, meetings] : kept->by_entity) {
    out.text(key.first);
    out.value(static_cast<uint8_t>(key.second));
    out.text(pack_entity_meetings(meetings));
  }
  for (const auto& [key, at] : kept->packed_at) {
    out.text(key.first);
    out.value(static_cast<uint8_t>(key.second));
    out.text(std::string_view(kept->packed).substr(at.first, at.second));
  }
  out.value(static_cast<uint8_t>(kept->trashed.has_value()));
  if (kept->trashed) {
    out.value(static_cast<uint64_t>(kept->trashed->size()));
    for (const auto& [id, count] : *kept->trashed) {
      out.text(id);
      out.value(count);
    }
  }
  return out.take();
}

bool restore_entity_copy(db::Connection& conn, std::string_view bytes) {
  if (sqlite3_db_readonly(conn.raw(), "main") != 1) return false;
  KeptEntityMeetings read;
  read.packed = bytes;
  util::ByteReader in(read.packed);
  if (in.value<uint32_t>() != kEntityCopyFormat) return false;
  const auto entities = in.value<uint64_t>();
  for (uint64_t i = 0; i < entities && in.ok(); ++i) {
    EntityKey key;
    key.first = in.text();
    key.second = in.value<uint8_t>() != 0;
    const std::string_view packed = in.text();
    if (in.ok()) {
      read.packed_at.emplace(std::move(key), std::pair(static_cast<size_t>(packed.data() - read.packed.data()), packed.size()));
    }
  }
  if (in.value<uint8_t>() != 0) {
    read.trashed.emplace();
    const auto counted = in.value<uint64_t>();
    for (uint64_t i = 0; i < counted && in.ok(); ++i) {
      std::string id(in.text());
      read.trashed->emplace(std::move(id), in.value<int64_t>());
    }
  }
  if (!in.done()) return false;
  KeptEntityMeetings& kept = conn.attachment<KeptEntityMeetings>();
  auto unchanged = kept.watch.unchanged(conn);
  if (!unchanged) return false;
  kept.clear();
  kept.watch.note();
  kept.packed = std::move(read.packed);
  kept.packed_at = std::move(read.packed_at);
  kept.trashed = std::move(read.trashed);
  kept.read_ahead = true;
  return true;
}

ToolResult<std::vector<McpEntityHit>> find_entities_by_type(db::Connection& conn, knowledge::EntityType type,
                                                            std::string_view query, int64_t limit,
                                                            bool include_domains) {
  if (auto ok = util::check_query_length(query); !ok) return std::unexpected(ok.error().text());
  const std::string_view trimmed = util::trim_white_space(query);
  if (trimmed.empty()) return std::vector<McpEntityHit>{};
  limit = std::clamp<int64_t>(limit, 1, kEntityMaxLimit);
  // One snapshot for the search and every hit's meetings, whose newest
  // summaries are read after the pass that picks them. (Without it the
  // reads still work, each on its own.)
  auto snapshot = db::ReadSnapshot::begin(conn);
  // The kept meetings serve only a read inside its own snapshot, whose
  // first statement (data_version's) fixes what every later one sees.
  KeptEntityMeetings* kept = snapshot ? current_entity_meetings(conn) : nullptr;
  const TrashedMeetings trash(conn);
  auto entities = search_counted(conn, trash, type, trimmed, limit, kept && kept->trashed ? &*kept->trashed : nullptr);
  if (!entities) return std::unexpected(entities.error());
  std::vector<McpEntityHit> hits;
  for (knowledge::Entity& entity : *entities) {
    EntityMeetings meetings;
    const EntityMeetings* known = kept ? kept->find(std::pair(entity.id, include_domains)) : nullptr;
    if (known != nullptr) {
      meetings = *known;
    } else {
      bool complete = false;
      meetings = read_entity_meetings(conn, trash, entity.id, include_domains, complete);
      if (kept && complete) kept->by_entity.emplace(std::pair(entity.id, include_domains), meetings);
    }
    std::optional<std::vector<std::string>> domains = std::move(meetings.domains);
    McpEntityHit hit = hit_of(std::move(entity), std::move(meetings));
    hit.domains = std::move(domains);
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace quil::mcp
