// The entity index: the people, companies, projects, products and
// technologies that meeting notes name (table entities), and the meetings
// that named them (table entity_mentions, one row per naming).
//
// Names are never normalised: equality of names and aliases is byte for
// byte. Every operation runs on a connection its caller holds under its
// lock and opens no transaction; failures come back as one display text and
// are not logged here.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"

namespace quil::knowledge {

enum class EntityType { Person, Company, Project, Product, Technology };

// "person", "company", "project", "product" or "technology".
std::string_view to_string(EntityType type);

// Exact, case-sensitive; any other text reads as Person.
EntityType parse_entity_type(std::string_view text);

// One entity of the index with its mention statistics.
struct Entity {
  std::string id;
  std::string name;
  EntityType entity_type = EntityType::Person;
  std::optional<std::string> role;
  int64_t mention_count = 0;          // mention rows over all meetings
  std::string first_seen;             // the entity's created_at
  std::string last_seen;              // latest mention's created_at, else first_seen
  std::vector<std::string> aliases;   // empty when NULL or not a JSON array of strings
  std::optional<std::string> crm_url;
};

// The id of the entity that stands for (name, type): an entity with that
// exact name and type, else one of that type listing the name among its
// aliases, else a new row with id new_id (role and workspace_id as given).
// Errors: "Failed to prepare alias-owner query: ...", "Failed to query alias
// owners: ...", "Failed to read alias-owner row: ...", "Failed to insert
// entity: ...".
std::expected<std::string, std::string> upsert_entity(db::Connection& conn, std::string_view new_id,
                                                      std::string_view name, EntityType type,
                                                      const std::optional<std::string>& role,
                                                      const std::optional<std::string>& workspace_id);

// Adds one mention row (no check for an existing one).
// Error: "Failed to record entity mention: <db error>".
std::expected<void, std::string> record_mention(db::Connection& conn, std::string_view entity_id,
                                                std::string_view meeting_id);

// The entity with this id, or nullopt when none.
// Error: "Failed to read entity row: <db error>".
std::expected<std::optional<Entity>, std::string> get_entity(db::Connection& conn, std::string_view entity_id);

// The entities mentioned in the meeting, each once, most mentioned (over
// all meetings) first. Errors: "Failed to prepare meeting entities query:
// ...", "Failed to query meeting entities: ...", "Failed to read entity row: ...".
std::expected<std::vector<Entity>, std::string> get_meeting_entities(db::Connection& conn,
                                                                     std::string_view meeting_id);

// The most mentioned entities (ties in database order), at most limit, as
// the pages show them: mention_count and last_seen count only mentions in
// meetings outside the trash, and an entity mentioned only in meetings in
// the trash is left out (one never mentioned stays, with 0).
// Errors: "Failed to prepare top entities query: ...", "Failed to query top
// entities: ...", "Failed to read entity row: ..." (no partial list).
std::expected<std::vector<Entity>, std::string> get_top_entities(db::Connection& conn, int64_t limit);

// The entity that a name given by a person stands for, of any type: the
// first entity whose name equals it byte for byte; else, in database order,
// the first whose alias list holds it byte for byte; else one entity whose
// name matches it as an SQL LIKE pattern (the name itself is the pattern: no
// wildcards are added, "%" and "_" in it act as wildcards, ASCII letters
// match in either case). nullopt when none. Errors: "Failed to find entity:
// ...", "Failed to prepare alias search: ...", "Failed to read alias row: ...".
std::expected<std::optional<Entity>, std::string> find_entity(db::Connection& conn, std::string_view name);

// The distinct meeting ids of the entity's mentions, trashed meetings
// included, in no set order. Errors: "Failed to prepare entity-meetings
// query: ...", "Failed to read entity-meeting row: ..." (also for a mention
// without a meeting id).
std::expected<std::vector<std::string>, std::string> get_meeting_ids_for_entity(db::Connection& conn,
                                                                                std::string_view entity_id);

// For readers with statements of their own: reads one row whose columns are,
// in order, id, name, entity_type, role, mention_count, created_at (first
// seen), last_seen, aliases and crm_url. A NULL id, name, created_at or
// last_seen is an error ("Invalid column type Null at index: <i>, name: <column>").
std::expected<Entity, std::string> read_entity_row(const db::Statement& row);

}  // namespace quil::knowledge
