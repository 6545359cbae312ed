// The people-and-company pages' commands, each on the shared connection
// under its lock for the whole operation ("Lock error: {}" when broken):
//
//   cmd_get_top_entities {limit?}            -> [Entity] (20 when absent)
//   cmd_get_meeting_entities {meetingId}     -> [Entity]
//   cmd_get_meeting_ids_for_entity {entityId} -> [meeting id]
//   cmd_get_entity_aliases {entityId}        -> [alias]
//   cmd_add_entity_alias {entityId, alias}   -> null
//   cmd_remove_entity_alias {entityId, alias} -> null
//   cmd_merge_entities {primaryId, secondaryId} -> null
//   cmd_get_company_domains {entityId}       -> [domain]
//
// Errors are those of knowledge/entities.hpp and knowledge/aliases.hpp.
#pragma once

#include "command/command.hpp"
#include "knowledge/entities.hpp"

namespace quil::knowledge {

// {"id", "name", "entity_type", "role", "mention_count", "first_seen",
// "last_seen", "aliases", "crm_url"}, in that order.
OrderedJson to_json(const Entity& entity);

void register_commands(CommandTable& table);

}  // namespace quil::knowledge
