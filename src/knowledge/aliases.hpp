// Aliases, merging and company e-mail domains of the entity index
// (knowledge/entities.hpp).
//
// An entity's aliases are the column entities.aliases: NULL, or a compact
// JSON array of strings in insertion order (UTF-8 unescaped); "[]" once the
// last one is removed, which every search treats like NULL. Collisions are
// judged among entities of the same kind, byte for byte.
//
// Every operation runs on a connection its caller holds under its lock;
// failures come back as one display text and are not logged.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "knowledge/entities.hpp"

namespace quil::knowledge {

// The entity's name and kind. Error: "Entity not found: <id>" (whatever
// the cause).
std::expected<std::pair<std::string, EntityType>, std::string> entity_name_and_type(db::Connection& conn,
                                                                                  std::string_view entity_id);

// The alias list: empty for NULL or text that is not a JSON array of
// strings. Error: "Failed to load aliases: <db error>" (a missing row too).
std::expected<std::vector<std::string>, std::string> load_aliases(db::Connection& conn, std::string_view entity_id);

// Writes the whole list. Errors: "Failed to serialize aliases: ...",
// "Failed to save aliases: ...".
std::expected<void, std::string> save_aliases(db::Connection& conn, std::string_view entity_id,
                                              const std::vector<std::string>& aliases);

// Errors: "Failed to check entity: ...", "Entity not found: <id>", and
// load_aliases's.
std::expected<std::vector<std::string>, std::string> get_entity_aliases(db::Connection& conn,
                                                                        std::string_view entity_id);

// Adds the alias trimmed of Unicode white space (full-width space
// included). Nothing is written for an empty alias, the entity's own name
// or an alias it has. Refused when another entity of the same kind has it
// as name or alias: "別名「<alias>」は既に「<other name>」に登録されています".
// Other errors: "Entity not found: <id>", "Failed to load aliases: ...",
// "Failed to prepare collision query: ...", "Failed to read collision row:
// ...", and save_aliases's.
std::expected<void, std::string> add_entity_alias(db::Connection& conn, std::string_view entity_id,
                                                  std::string_view alias);

// Removes every alias equal to the text as given (not trimmed); writes
// only when one was there. Errors: "Failed to load aliases: ...", and
// save_aliases's.
std::expected<void, std::string> remove_entity_alias(db::Connection& conn, std::string_view entity_id,
                                                     std::string_view alias);

// Folds the secondary into the primary in one immediate transaction: the
// primary's aliases gain the secondary's name and aliases (in that order,
// without the primary's name or repeats), the secondary's mentions become
// the primary's, and the secondary's row goes. The same id twice changes
// nothing. Refused, with nothing written, when the secondary's name or an
// alias of it belongs to a third entity of the primary's kind: "統合できま
// せん: 名前「<name>」は既に「<other name>」に登録されています". Other
// errors name the failed step ("Entity not found: <id>", "Failed to begin
// transaction: ...", "Failed to reassign mentions: ...", ...); a failure in
// the transaction rolls it back.
std::expected<void, std::string> merge_entities(db::Connection& conn, std::string_view primary_id,
                                                std::string_view secondary_id);

// The company e-mail domains of the people who attended the meetings that
// mention the entity, leaving out meetings in the trash: lower-cased, each
// once, no consumer web-mail domain (util/mail_domains.hpp) and not the
// user's own. Errors: "Failed to prepare
// company-domains query: ...", "Failed to read attendee_emails row: ...".
std::expected<std::vector<std::string>, std::string> get_company_domains_for_entity(db::Connection& conn,
                                                                                    std::string_view entity_id);

}  // namespace quil::knowledge
