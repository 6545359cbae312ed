#include "mcp/entity_tools.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_set>

#include "util/text_case.hpp"
#include "util/white_space.hpp"

namespace quil::mcp {
namespace {

constexpr int64_t kEntityMaxLimit = 50;
constexpr size_t kRecentMeetings = 5;

// The statements of search_entities: the entity columns that
// knowledge::read_entity_row takes, ?1 the type, ?2 the pattern, ?3 the
// limit. Where a trash exists, mentions in trashed meetings count for
// nothing and an entity with mentions but none outside the trash is left
// out; the trashed ids are gathered once per statement and each count is
// computed once (the MATERIALIZED step), since the filter and the order
// both use it.
constexpr std::string_view kEntityHead = "SELECT e.id, e.name, e.entity_type, e.role,\n";
constexpr std::string_view kAllMentions =
    "(SELECT COUNT(*) FROM entity_mentions em WHERE em.entity_id = e.id) as mention_count,\n";
constexpr std::string_view kLiveMentions =
    "(SELECT COUNT(*) FROM entity_mentions em WHERE em.entity_id = e.id\n"
    " AND (em.meeting_id IS NULL OR em.meeting_id NOT IN trashed)) as mention_count,\n";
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

const std::string& search_sql(bool has_trash) {
  static const std::string plain = fmt::format("{}{}{}{}{}", kEntityHead, kAllMentions, kEntityRest, kEntityMatch,
                                               kEntityOrder);
  static const std::string with_trash = fmt::format(
      "WITH trashed AS (SELECT id FROM meetings WHERE deleted_at IS NOT NULL),\n"
      "found AS MATERIALIZED (\n{}{}{},\n"
      "EXISTS (SELECT 1 FROM entity_mentions em WHERE em.entity_id = e.id) as mentioned{})\n"
      "SELECT id, name, entity_type, role, mention_count, created_at, last_seen, aliases, crm_url\n"
      "FROM found WHERE mention_count > 0 OR NOT mentioned{}",
      kEntityHead, kLiveMentions, kEntityRest, kEntityMatch, kEntityOrder);
  return has_trash ? with_trash : plain;
}

constexpr std::string_view kEntityMeetingsHead =
    "SELECT m.id, m.title, m.date, m.duration_sec, m.status, m.participants\n"
    "FROM meetings m\n"
    "JOIN entity_mentions em ON em.meeting_id = m.id\n"
    "WHERE em.entity_id = ?1\n";
constexpr std::string_view kEntityMeetingsOrder = "ORDER BY COALESCE(m.date, m.created_at) DESC";

constexpr std::string_view kDomainsSql =
    "SELECT DISTINCT m.attendee_emails\n"
    "FROM entity_mentions em\n"
    "JOIN meetings m ON m.id = em.meeting_id\n"
    "WHERE em.entity_id = ?1\n"
    "AND m.attendee_emails IS NOT NULL AND m.attendee_emails != ''\n";
// Keeps a joined meeting row m only when it is not in the trash.
constexpr std::string_view kTrashFilter = "AND m.deleted_at IS NULL\n";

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

std::optional<std::string> own_domain(db::Connection& conn) {
  auto stmt = conn.prepare("SELECT email FROM users LIMIT 1");
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return domain_of(util::unicode_lower(util::trim_white_space(stmt->column_text(0))));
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
  auto stmt = conn.prepare(search_sql(trash.has_trash()));
  if (!stmt) return std::unexpected("Failed to prepare entity search query: " + stmt.error().message());
  stmt->bind_all(knowledge::to_string(type), "%" + std::string(query) + "%", limit);
  std::vector<knowledge::Entity> entities;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected("Failed to read entity row: " + row.error().message());
    if (!*row) return entities;
    auto entity = knowledge::read_entity_row(*stmt);
    if (!entity) return std::unexpected("Failed to read entity row: " + entity.error());
    entities.push_back(std::move(*entity));
  }
}

EntityMeetings meetings_for_entity(db::Connection& conn, const TrashedMeetings& trash, std::string_view entity_id) {
  EntityMeetings out;
  auto stmt = conn.prepare(std::string(kEntityMeetingsHead) + std::string(trash.has_trash() ? kTrashFilter : "") +
                           std::string(kEntityMeetingsOrder));
  if (!stmt) return out;
  stmt->bind(1, entity_id);
  std::unordered_set<std::string> kept;
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) return out;
    auto meeting = read_meeting_summary(*stmt);
    if (!meeting || !kept.insert(meeting->id).second) continue;
    ++out.count;
    if (out.recent.size() < kRecentMeetings) out.recent.push_back(std::move(*meeting));
  }
}

ToolResult<std::vector<std::string>> company_domains(db::Connection& conn, const TrashedMeetings& trash,
                                                     std::string_view entity_id) {
  const std::optional<std::string> own = own_domain(conn);
  auto stmt = conn.prepare(std::string(kDomainsSql) + std::string(trash.has_trash() ? kTrashFilter : ""));
  if (!stmt) return std::unexpected("Failed to prepare company-domains query: " + stmt.error().message());
  stmt->bind(1, entity_id);
  std::set<std::string> domains;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected("Failed to read attendee_emails row: " + row.error().message());
    if (!*row) break;
    auto emails = stmt->required_text(0);
    if (!emails) return std::unexpected("Failed to read attendee_emails row: " + emails.error().message());
    for (std::string_view address : split_commas(*emails)) {
      auto domain = domain_of(util::unicode_lower(util::trim_white_space(address)));
      if (domain && !is_personal_mail(*domain) && domain != own) domains.insert(std::move(*domain));
    }
  }
  return std::vector<std::string>(domains.begin(), domains.end());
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
    EntityMeetings meetings = meetings_for_entity(conn, trash, entity.id);
    std::optional<std::vector<std::string>> domains;
    if (include_domains) {
      if (auto read = company_domains(conn, trash, entity.id)) domains = std::move(*read);
    }
    McpEntityHit hit = hit_of(std::move(entity), std::move(meetings));
    hit.domains = std::move(domains);
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace quil::mcp
