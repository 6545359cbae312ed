#include "knowledge/entities.hpp"

#include <array>

#include "util/json_reader.hpp"

namespace quil::knowledge {
namespace {

constexpr std::array<std::string_view, 5> kTypeNames = {"person", "company", "project", "product", "technology"};

// Every read of entities selects these columns, in this order.
constexpr std::string_view kProjection =
    "SELECT e.id, e.name, e.entity_type, e.role, "
    "(SELECT COUNT(*) FROM entity_mentions m WHERE m.entity_id = e.id) AS mention_count, "
    "e.created_at, "
    "COALESCE((SELECT MAX(m.created_at) FROM entity_mentions m WHERE m.entity_id = e.id), e.created_at) "
    "AS last_seen, "
    "e.aliases, e.crm_url FROM entities e ";

// The same columns as the pages count them: mentions in meetings in the
// trash left out of mention_count and last_seen (a mention whose meeting
// row is gone still counts, as it is in no trash).
constexpr std::string_view kLiveMention =
    "NOT EXISTS (SELECT 1 FROM meeting_basics t WHERE t.id = m.meeting_id AND t.deleted_at IS NOT NULL)";
const std::string& live_projection() {
  static const std::string sql = fmt::format(
      "SELECT e.id, e.name, e.entity_type, e.role, "
      "(SELECT COUNT(*) FROM entity_mentions m WHERE m.entity_id = e.id AND {0}) AS mention_count, "
      "e.created_at, "
      "COALESCE((SELECT MAX(m.created_at) FROM entity_mentions m WHERE m.entity_id = e.id AND {0}), e.created_at) "
      "AS last_seen, "
      "e.aliases, e.crm_url FROM entities e ",
      kLiveMention);
  return sql;
}

std::vector<std::string> parse_aliases(const std::optional<std::string>& text) {
  if (!text) return {};
  auto aliases = util::read_whole(*text, util::read_text_list);
  return aliases ? std::move(*aliases) : std::vector<std::string>{};
}

std::expected<std::string, std::string> required_text(const db::Statement& row, int column, std::string_view name) {
  if (row.is_null(column)) return std::unexpected(fmt::format("Invalid column type Null at index: {}, name: {}", column, name));
  return row.column_text(column);
}

std::optional<std::string> find_by_name_and_type(db::Connection& conn, std::string_view name, EntityType type) {
  auto stmt = conn.prepare("SELECT id FROM entities WHERE name = ?1 AND entity_type = ?2 LIMIT 1");
  if (!stmt) return std::nullopt;
  stmt->bind_all(name, to_string(type));
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return stmt->column_text(0);
}

std::expected<std::optional<std::string>, std::string> find_alias_owner(db::Connection& conn, std::string_view name,
                                                                        EntityType type) {
  auto stmt = conn.prepare(
      "SELECT id, aliases FROM entities WHERE entity_type = ?1 AND aliases IS NOT NULL AND aliases != '[]'");
  if (!stmt) return std::unexpected("Failed to prepare alias-owner query: " + stmt.error().message());
  stmt->bind(1, to_string(type));
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected("Failed to read alias-owner row: " + row.error().message());
    if (!*row) return std::optional<std::string>();
    auto aliases = util::read_whole(stmt->column_text(1), util::read_text_list);
    if (aliases && std::find(aliases->begin(), aliases->end(), name) != aliases->end()) {
      return std::optional<std::string>(stmt->column_text(0));
    }
  }
}

// The first entity a statement over kProjection yields for ?1 = value.
std::expected<std::optional<Entity>, std::string> first_entity(db::Connection& conn, const std::string& sql,
                                                               std::string_view value) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected("Failed to find entity: " + stmt.error().message());
  stmt->bind(1, value);
  auto row = stmt->step();
  if (!row) return std::unexpected("Failed to find entity: " + row.error().message());
  if (!*row) return std::optional<Entity>();
  auto entity = read_entity_row(*stmt);
  if (!entity) return std::unexpected("Failed to find entity: " + entity.error());
  return std::optional<Entity>(std::move(*entity));
}

// The first entity, in database order, one of whose aliases is the name.
std::expected<std::optional<Entity>, std::string> find_by_alias(db::Connection& conn, std::string_view name) {
  auto stmt = conn.prepare(std::string(kProjection) + "WHERE e.aliases IS NOT NULL AND e.aliases != '[]'");
  if (!stmt) return std::unexpected("Failed to prepare alias search: " + stmt.error().message());
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected("Failed to read alias row: " + row.error().message());
    if (!*row) return std::optional<Entity>();
    auto entity = read_entity_row(*stmt);
    if (!entity) return std::unexpected("Failed to read alias row: " + entity.error());
    if (std::ranges::find(entity->aliases, name) != entity->aliases.end()) return std::optional<Entity>(std::move(*entity));
  }
}

}  // namespace

std::expected<Entity, std::string> read_entity_row(const db::Statement& row) {
  Entity e;
  auto id = required_text(row, 0, "id");
  auto name = required_text(row, 1, "name");
  auto first_seen = required_text(row, 5, "created_at");
  auto last_seen = required_text(row, 6, "last_seen");
  for (auto* text : {&id, &name, &first_seen, &last_seen}) {
    if (!*text) return std::unexpected(text->error());
  }
  e.id = std::move(*id);
  e.name = std::move(*name);
  e.entity_type = parse_entity_type(row.column_text(2));
  e.role = row.column_opt_text(3);
  e.mention_count = row.column_int(4);
  e.first_seen = std::move(*first_seen);
  e.last_seen = std::move(*last_seen);
  e.aliases = parse_aliases(row.column_opt_text(7));
  e.crm_url = row.column_opt_text(8);
  return e;
}

std::expected<std::optional<Entity>, std::string> find_entity(db::Connection& conn, std::string_view name) {
  auto by_name = first_entity(conn, std::string(kProjection) + "WHERE e.name = ?1", name);
  if (!by_name || *by_name) return by_name;
  auto by_alias = find_by_alias(conn, name);
  if (!by_alias || *by_alias) return by_alias;
  return first_entity(conn, std::string(kProjection) + "WHERE e.name LIKE ?1 LIMIT 1", name);
}

std::expected<std::vector<std::string>, std::string> get_meeting_ids_for_entity(db::Connection& conn,
                                                                                std::string_view entity_id) {
  auto stmt = conn.prepare("SELECT DISTINCT meeting_id FROM entity_mentions WHERE entity_id = ?1");
  if (!stmt) return std::unexpected("Failed to prepare entity-meetings query: " + stmt.error().message());
  stmt->bind(1, entity_id);
  std::vector<std::string> ids;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected("Failed to read entity-meeting row: " + row.error().message());
    if (!*row) return ids;
    auto id = stmt->required_text(0);
    if (!id) return std::unexpected("Failed to read entity-meeting row: " + id.error().message());
    ids.push_back(std::move(*id));
  }
}


std::string_view to_string(EntityType type) { return kTypeNames[static_cast<size_t>(type)]; }

EntityType parse_entity_type(std::string_view text) {
  for (size_t i = 0; i < kTypeNames.size(); ++i) {
    if (kTypeNames[i] == text) return static_cast<EntityType>(i);
  }
  return EntityType::Person;
}

std::expected<std::string, std::string> upsert_entity(db::Connection& conn, std::string_view new_id,
                                                      std::string_view name, EntityType type,
                                                      const std::optional<std::string>& role,
                                                      const std::optional<std::string>& workspace_id) {
  if (auto existing = find_by_name_and_type(conn, name, type)) return *existing;
  auto owner = find_alias_owner(conn, name, type);
  if (!owner) return std::unexpected(owner.error());
  if (*owner) return **owner;
  auto inserted = conn.execute(
      "INSERT INTO entities (id, name, entity_type, role, workspace_id) VALUES (?1, ?2, ?3, ?4, ?5)", new_id, name,
      to_string(type), role, workspace_id);
  if (!inserted) return std::unexpected("Failed to insert entity: " + inserted.error().message());
  return std::string(new_id);
}

std::expected<void, std::string> record_mention(db::Connection& conn, std::string_view entity_id,
                                                std::string_view meeting_id) {
  auto inserted = conn.execute("INSERT INTO entity_mentions (entity_id, meeting_id) VALUES (?1, ?2)", entity_id,
                               meeting_id);
  if (!inserted) return std::unexpected("Failed to record entity mention: " + inserted.error().message());
  return {};
}

std::expected<std::optional<Entity>, std::string> get_entity(db::Connection& conn, std::string_view entity_id) {
  auto stmt = conn.prepare(std::string(kProjection) + "WHERE e.id = ?1");
  if (!stmt) return std::unexpected("Failed to read entity row: " + stmt.error().message());
  stmt->bind(1, entity_id);
  auto row = stmt->step();
  if (!row) return std::unexpected("Failed to read entity row: " + row.error().message());
  if (!*row) return std::optional<Entity>();
  auto entity = read_entity_row(*stmt);
  if (!entity) return std::unexpected("Failed to read entity row: " + entity.error());
  return std::optional<Entity>(std::move(*entity));
}

namespace {

// Every row of a statement over kProjection.
std::expected<std::vector<Entity>, std::string> read_entity_rows(db::Statement& stmt) {
  std::vector<Entity> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected("Failed to read entity row: " + row.error().message());
    if (!*row) return out;
    auto entity = read_entity_row(stmt);
    if (!entity) return std::unexpected("Failed to read entity row: " + entity.error());
    out.push_back(std::move(*entity));
  }
}

}  // namespace

std::expected<std::vector<Entity>, std::string> get_top_entities(db::Connection& conn, int64_t limit) {
  // An entity named only in meetings now in the trash is not listed.
  auto stmt = conn.prepare(live_projection() +
                           "WHERE mention_count > 0 OR NOT EXISTS (SELECT 1 FROM entity_mentions a WHERE a.entity_id = e.id) "
                           "ORDER BY mention_count DESC LIMIT ?1");
  if (!stmt) return std::unexpected("Failed to prepare top entities query: " + stmt.error().message());
  stmt->bind(1, limit);
  return read_entity_rows(*stmt);
}

std::expected<std::vector<Entity>, std::string> get_meeting_entities(db::Connection& conn,
                                                                     std::string_view meeting_id) {
  auto stmt = conn.prepare(std::string(kProjection) +
                           "WHERE e.id IN (SELECT entity_id FROM entity_mentions WHERE meeting_id = ?1) "
                           "ORDER BY mention_count DESC");
  if (!stmt) return std::unexpected("Failed to prepare meeting entities query: " + stmt.error().message());
  stmt->bind(1, meeting_id);
  return read_entity_rows(*stmt);
}

}  // namespace quil::knowledge
