// The MCP tools over the people-and-company index: find_profiles (person
// entities) and find_companies (company entities, with the e-mail domains
// of their meetings' attendees), both find_entities_by_type.
//
// Nothing from the trash is served: an entity's mentions, meetings and
// domains count only meetings not in the trash, and an entity known only
// from trashed meetings is not found at all. (A file whose meetings table
// has no deleted_at column has no trash.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "knowledge/entities.hpp"
#include "mcp/meeting_tools.hpp"
#include "mcp/store.hpp"

namespace quil::mcp {

struct McpEntityHit {
  std::string id;
  std::string name;
  std::optional<std::string> role;
  int64_t mention_count = 0;  // mentions in meetings not in the trash
  int64_t meeting_count = 0;  // distinct such meetings
  std::vector<McpMeetingSummary> recent_meetings;  // the newest 5 of them, newest first
  std::vector<std::string> aliases;
  // Companies only, and only when the domains could be read; sorted.
  std::optional<std::vector<std::string>> domains;

  bool operator==(const McpEntityHit&) const = default;
};

// Entities of the type whose name or alias column holds the query (trimmed;
// LIKE "%query%", its wildcards active, ASCII letters in either case), most
// mentioned first, at most limit (clamped to 1..50). A blank query answers
// an empty list without reading anything. Failures while reading one
// entity's meetings or domains leave that hit with no meetings or without
// domains. Errors: a query over util::kMaxQueryChars (util::check_query_length's
// text, before anything is read), "Failed to prepare entity search query: ...", "Failed to
// read entity row: ...".
ToolResult<std::vector<McpEntityHit>> find_entities_by_type(db::Connection& conn, knowledge::EntityType type,
                                                            std::string_view query, int64_t limit,
                                                            bool include_domains);

// The search behind find_entities_by_type, without trimming or clamping:
// entities of the type matching the pattern "%" + query + "%", ordered by
// their mentions in meetings not in the trash (mention_count holds that
// number), entities with mentions only in the trash left out. last_seen
// holds the entity's creation time: no tool shows it.
ToolResult<std::vector<knowledge::Entity>> search_entities(db::Connection& conn, const TrashedMeetings& trash,
                                                           knowledge::EntityType type, std::string_view query,
                                                           int64_t limit);

// The meetings not in the trash that mention the entity, each once at its
// newest position: how many there are and the newest five (a row that
// cannot be read as a meeting summary, a NULL status say, counts as none),
// and with with_domains the distinct lower-cased e-mail domains among their
// attendees, without common personal web-mail domains and without the
// user's own domain, sorted. The domains are absent when an attendee list
// is not text, the read fails or the file has
// no attendee column. A statement that fails to prepare gives
// none; a failing step ends the list. Never fails.
struct EntityMeetings {
  int64_t count = 0;
  std::vector<McpMeetingSummary> recent;
  std::optional<std::vector<std::string>> domains;
};
EntityMeetings meetings_for_entity(db::Connection& conn, const TrashedMeetings& trash, std::string_view entity_id,
                                   bool with_domains);

// Compiles the statements a search that finds someone reads its hits'
// meetings and the trash's mentions with, reading nothing: a first search
// that finds nobody never reaches them, so the first that finds someone
// would compile them itself. Never fails.
void ready_entity_reads(db::Connection& conn);

// Reads now, for the `per_type` companies and then people a search lists
// first (most mentioned), what find_entities_by_type keeps of each hit's
// meetings, so that a host's first search finds it read: nothing when the
// connection can write, or this ran to its end since the file last changed.
// All of them come from one pass over the meetings and the mentions.
// Entities a search read meanwhile are not read again; a read cut short (an
// interrupt) keeps the entities it finished (none when the pass itself was
// cut short), and the next call reads the others.
void keep_entity_copy(db::Connection& conn, size_t per_type);
// How many of each kind the server keeps ahead of time.
inline constexpr size_t kEntitiesKept = 500;

// keep_entity_copy's copy as bytes, once it ran to its end, for another
// connection or process that reads the same file; nothing on a connection
// that can write or when the copy cannot be made.
std::optional<std::string> save_entity_copy(db::Connection& conn, size_t per_type);
// Makes bytes that save_entity_copy gave the connection's copy, current
// from the caller's snapshot on: the caller vouches that they were made
// from the file as that snapshot sees it. False, keeping nothing, on a
// connection that can write, or for bytes of another build or cut short.
bool restore_entity_copy(db::Connection& conn, std::string_view bytes);

}  // namespace quil::mcp
