// Entity mentions from meeting notes: each time a meeting's notes are
// stored, the meeting's mention rows are rebuilt from the notes' "entities"
// list, so people and companies lead to the meetings that named them.
//
// Runs on a connection its caller holds under its lock; opens no
// transaction, so the clearing and each mention take effect one by one.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "knowledge/entities.hpp"

namespace quil::knowledge {

// notes_json is the whole notes record as stored (its top-level "entities"
// array holds objects with "name", "type", "role", each a string or null;
// a three-element array [name, type, role] is read the same way).
//
// When the text is not valid JSON, or has no non-empty "entities" array,
// nothing changes and the meeting's current entities are returned.
// Otherwise the meeting's mention rows are deleted and, for each readable
// element with a non-empty name (used exactly as written), the entity is
// found or created (type parsed by parse_entity_type, role kept only on
// creation) and one mention recorded; the result lists each processed
// element's entity in order. Elements of another shape, with a non-string
// value or a key given twice, are skipped.
// Errors: "Failed to clear entity mentions for <meeting id>: <db error>",
// and those of upsert_entity and record_mention (mentions recorded before
// the failure stay).
std::expected<std::vector<Entity>, std::string> sync_meeting_entities(db::Connection& conn,
                                                                      std::string_view meeting_id,
                                                                      std::string_view notes_json);

}  // namespace quil::knowledge
