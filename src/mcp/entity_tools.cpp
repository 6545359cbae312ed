#include "mcp/entity_tools.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_set>

#include <sqlite3.h>

#include "util/text_case.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::mcp {
namespace {

constexpr int64_t kEntityMaxLimit = 50;
constexpr size_t kRecentMeetings = 5;

// The statements of search_entities: the entity columns that
// knowledge::read_entity_row takes, ?1 the type, ?2 the pattern, ?3 the
// limit. Where a trash exists, mentions in trashed meetings count for
// nothing and an entity with mentions but none outside the trash is left
// out (after the limit, as the ranking saw it). An entity's live mentions
// are all its mentions less those of trashed meetings; the latter are
// counted once per statement from the trash's side (a few meetings, by the
// mentions' meeting index) rather than by probing the trash once per
// mention. The last-seen time is read for the rows returned only.
constexpr std::string_view kEntityHead = "SELECT e.id, e.name, e.entity_type, e.role,\n";
constexpr std::string_view kAllMentions =
    "(SELECT COUNT(*) FROM entity_mentions em WHERE em.entity_id = e.id) as mention_count,\n";
constexpr std::string_view kEntityRest =
    "e.created_at,\n"
    "COALESCE(\n"
    "(SELECT MAX(em.created_at) FROM entity_mentions em WHERE em.entity_id = e.id),\n"
    "e.created_at\n"
    ") as last_seen,\n"
    "e.aliases,\n"
    "e.crm_url";
constexpr std::string_view kEntityMatch =
    "\nFROM entities e\n"
    "WHERE e.entity_type = ?1 AND (e.name LIKE ?2 OR e.aliases LIKE ?2)";
constexpr std::string_view kEntityOrder = "\nORDER BY mention_count DESC\nLIMIT ?3";

constexpr std::string_view kLiveEntitySearch =
    "WITH trashed_mentions AS MATERIALIZED (\n"
    " SELECT em.entity_id AS entity_id, COUNT(*) AS n\n"
    " FROM meetings m CROSS JOIN entity_mentions em ON em.meeting_id = m.id\n"
    " WHERE m.deleted_at IS NOT NULL\n"
    " GROUP BY em.entity_id),\n"
    "matched AS MATERIALIZED (\n"
    " SELECT e.id, e.name, e.entity_type, e.role, e.created_at, e.aliases, e.crm_url,\n"
    " (SELECT COUNT(*) FROM entity_mentions em WHERE em.entity_id = e.id) AS all_mentions\n"
    " FROM entities e\n"
    " WHERE e.entity_type = ?1 AND (e.name LIKE ?2 OR e.aliases LIKE ?2)),\n"
    "found AS MATERIALIZED (\n"
    " SELECT id, name, entity_type, role, created_at, aliases, crm_url, all_mentions,\n"
    " all_mentions - COALESCE((SELECT t.n FROM trashed_mentions t WHERE t.entity_id = matched.id), 0)\n"
    "  AS mention_count\n"
    " FROM matched\n"
    " ORDER BY mention_count DESC\n"
    " LIMIT ?3)\n"
    "SELECT id, name, entity_type, role, mention_count, created_at,\n"
    "COALESCE((SELECT MAX(em.created_at) FROM entity_mentions em WHERE em.entity_id = found.id), created_at)\n"
    " AS last_seen,\n"
    "aliases, crm_url\n"
    "FROM found WHERE mention_count > 0 OR all_mentions = 0";

const std::string& search_sql(bool has_trash) {
  static const std::string plain = fmt::format("{}{}{}{}{}", kEntityHead, kAllMentions, kEntityRest, kEntityMatch,
                                               kEntityOrder);
  static const std::string with_trash(kLiveEntitySearch);
  return has_trash ? with_trash : plain;
}

// The meetings that mention ?1, each once, newest first, with what the
// hit shows of them and their attendees' addresses: one pass gives the
// meeting count, the recent ones and the domains. "m.id IS m.id" (always
// true) lets the meetings be read from the summary index
// (idx_meetings_summary) alone, where the store has it.
constexpr std::string_view kEntityMeetingsHead =
    "SELECT m.id, m.title, m.date, m.duration_sec, m.status, m.participants, m.attendee_emails\n"
    "FROM meetings m\n"
    "WHERE m.id IN (SELECT em.meeting_id FROM entity_mentions em WHERE em.entity_id = ?1) AND m.id IS m.id\n";
constexpr std::string_view kEntityMeetingsOrder = "ORDER BY COALESCE(m.date, m.created_at) DESC";
constexpr int kAttendeesColumn = 6;
// Keeps a meeting row m only when it is not in the trash.
constexpr std::string_view kTrashFilter = "AND m.deleted_at IS NULL\n";

const std::string& entity_meetings_sql(bool has_trash) {
  static const std::string plain = fmt::format("{}{}", kEntityMeetingsHead, kEntityMeetingsOrder);
  static const std::string live = fmt::format("{}{}{}", kEntityMeetingsHead, kTrashFilter, kEntityMeetingsOrder);
  return has_trash ? live : plain;
}

// Personal web-mail providers say nothing about a company.
constexpr std::array<std::string_view, 12> kPersonalMailDomains = {
    "gmail.com",   "yahoo.com", "yahoo.co.jp", "outlook.com",    "hotmail.com", "live.com",
    "icloud.com",  "me.com",    "aol.com",     "protonmail.com", "qq.com",      "163.com",
};

// The text after the last "@", or nothing when there is none or it is empty.
std::optional<std::string> domain_of(std::string_view address) {
  const size_t at = address.rfind('@');
  if (at == std::string_view::npos || at + 1 == address.size()) return std::nullopt;
  return std::string(address.substr(at + 1));
}

bool address_is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The domain of one listed address, lower-cased. Most addresses are ASCII,
// whose lower case is its letters' alone; others take the full mapping.
std::optional<std::string> address_domain(std::string_view address) {
  const std::string_view trimmed = util::trim_white_space(address);
  if (!address_is_ascii(trimmed)) return domain_of(util::unicode_lower(trimmed));
  auto domain = domain_of(trimmed);
  if (domain) *domain = util::ascii_lower(*domain);
  return domain;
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

std::vector<std::string_view> split_commas(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    pieces.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return pieces;
    start = comma + 1;
  }
}

bool is_personal_mail(std::string_view domain) {
  return std::ranges::find(kPersonalMailDomains, domain) != kPersonalMailDomains.end();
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

}  // namespace

ToolResult<std::vector<knowledge::Entity>> search_entities(db::Connection& conn, const TrashedMeetings& trash,
                                                           knowledge::EntityType type, std::string_view query,
                                                           int64_t limit) {
  auto stmt = conn.prepare_cached(search_sql(trash.has_trash()));
  if (!stmt) return std::unexpected("Failed to prepare entity search query: " + stmt.error().message());
  (*stmt)->bind_all(knowledge::to_string(type), "%" + std::string(query) + "%", limit);
  std::vector<knowledge::Entity> entities;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected("Failed to read entity row: " + row.error().message());
    if (!*row) return entities;
    auto entity = knowledge::read_entity_row(**stmt);
    if (!entity) return std::unexpected("Failed to read entity row: " + entity.error());
    entities.push_back(std::move(*entity));
  }
}

EntityMeetings meetings_for_entity(db::Connection& conn, const TrashedMeetings& trash, std::string_view entity_id,
                                   bool with_domains) {
  EntityMeetings out;
  auto stmt = conn.prepare_cached(entity_meetings_sql(trash.has_trash()));
  if (!stmt) return out;
  (*stmt)->bind(1, entity_id);
  const std::optional<std::string> own = with_domains ? own_domain(conn) : std::nullopt;
  std::set<std::string> domains;
  std::unordered_set<std::string> lists_seen;
  bool domains_readable = with_domains;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) domains_readable = false;
    if (!row || !*row) break;
    if (readable_summary(**stmt)) {
      ++out.count;
      if (out.recent.size() < kRecentMeetings) {
        if (auto meeting = read_meeting_summary(**stmt)) out.recent.push_back(std::move(*meeting));
      }
    }
    if (!domains_readable) continue;
    const int type = (*stmt)->column_type(kAttendeesColumn);
    if (type == SQLITE_NULL) continue;
    if (type != SQLITE_TEXT) {
      domains_readable = false;  // a list that is not text: the domains cannot be told
      continue;
    }
    std::string list = (*stmt)->column_text(kAttendeesColumn);
    if (list.empty() || !lists_seen.insert(list).second) continue;
    for (std::string_view address : split_commas(list)) {
      auto domain = address_domain(address);
      if (domain && !is_personal_mail(*domain) && domain != own) domains.insert(std::move(*domain));
    }
  }
  if (domains_readable) out.domains = std::vector<std::string>(domains.begin(), domains.end());
  return out;
}

ToolResult<std::vector<McpEntityHit>> find_entities_by_type(db::Connection& conn, knowledge::EntityType type,
                                                            std::string_view query, int64_t limit,
                                                            bool include_domains) {
  const std::string_view trimmed = util::trim_white_space(query);
  if (trimmed.empty()) return std::vector<McpEntityHit>{};
  limit = std::clamp<int64_t>(limit, 1, kEntityMaxLimit);
  const TrashedMeetings trash(conn);
  auto entities = search_entities(conn, trash, type, trimmed, limit);
  if (!entities) return std::unexpected(entities.error());
  std::vector<McpEntityHit> hits;
  for (knowledge::Entity& entity : *entities) {
    EntityMeetings meetings = meetings_for_entity(conn, trash, entity.id, include_domains);
    std::optional<std::vector<std::string>> domains = std::move(meetings.domains);
    McpEntityHit hit = hit_of(std::move(entity), std::move(meetings));
    hit.domains = std::move(domains);
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace quil::mcp
