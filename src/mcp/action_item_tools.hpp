// The MCP tools over action items: list_action_items (filters by assignee,
// status and company or person) and search_action_items (free text, the
// same assignee and status filters, and a cap). Both read the whole tracked
// list (action_items::get_all_items) and filter it in memory, keeping its
// order; items of meetings in the trash never appear.
//
// Text matching is case-insensitive for every script (both sides lower-cased
// by the full Unicode mapping) and tests for a substring; an empty needle
// matches everything. The status word is compared lower-cased, untrimmed:
// "done"/"completed" keep finished items, "open"/"pending" unfinished ones,
// any other word filters nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "action_items/item_views.hpp"
#include "db/sqlite.hpp"
#include "mcp/meeting_tools.hpp"

namespace quil::mcp {

// Every remaining item. assignee: substring of the item's assignee
// (untrimmed). company: resolved with knowledge::find_entity (exact name,
// then alias, then the text as a LIKE pattern; any entity type) to the
// meetings that mention it; items of other meetings are dropped, and all of
// them when nothing resolves. Errors: a text argument over
// util::kMaxQueryChars (util::check_query_length's text, before anything is
// read), then get_all_items'.
ToolResult<std::vector<action_items::ActionItemView>> list_action_items(db::Connection& conn,
                                                                        const std::optional<std::string>& assignee,
                                                                        const std::optional<std::string>& status,
                                                                        const std::optional<std::string>& company);

// The first limit (clamped to 1..200) items whose task, meeting title or
// description holds the query (trimmed; blank filters nothing), then
// filtered by assignee and status as above. Errors: as list_action_items.
ToolResult<std::vector<action_items::ActionItemView>> search_action_items(db::Connection& conn,
                                                                          const std::optional<std::string>& query,
                                                                          const std::optional<std::string>& status,
                                                                          const std::optional<std::string>& assignee,
                                                                          int64_t limit);

}  // namespace quil::mcp
