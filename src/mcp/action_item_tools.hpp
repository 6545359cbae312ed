// The MCP tools over action items: list_action_items (filters by assignee,
// status and company or person, a page at a time) and search_action_items
// (free text, the same assignee and status filters, and a cap). Both walk
// the tracked list (action_items::get_all_items' order) and filter it in
// memory, keeping its order, and stop once their answer is full; items of
// meetings in the trash never appear.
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

// One page of list_action_items: the items that pass from `offset` on (0
// is the first), at most `limit`, and where the next page starts (none once
// this page holds the last item). A host pages through the whole list by
// asking again with next_offset until it is none.
struct ActionItemPage {
  std::vector<action_items::ActionItemView> items;
  int64_t offset = 0;
  int64_t limit = 0;
  std::optional<int64_t> next_offset;
};

// A listing answers this many items unless asked for fewer or more, and
// never more than the most: a large tracker otherwise answers megabytes
// that no assistant can take in at once.
inline constexpr int64_t kItemListDefaultLimit = 50;
inline constexpr int64_t kItemListMaxLimit = 200;

// The page of the remaining items that starts at offset (below 0 counts as
// 0), of limit items (clamped to 1..kItemListMaxLimit). assignee: substring
// of the item's assignee (untrimmed). company: resolved with
// knowledge::find_entity (exact name, then alias, then the text as a LIKE
// pattern; any entity type) to the meetings that mention it; items of other
// meetings are dropped, and all of them when nothing resolves. Reads the
// items up to the page's end and one more, never the rest. Errors: a text
// argument over util::kMaxQueryChars (util::check_query_length's text,
// before anything is read), then get_all_items'.
ToolResult<ActionItemPage> list_action_items(db::Connection& conn, const std::optional<std::string>& assignee,
                                             const std::optional<std::string>& status,
                                             const std::optional<std::string>& company, int64_t offset = 0,
                                             int64_t limit = kItemListDefaultLimit);

// The first limit (clamped to 1..200) items whose task, meeting title or
// description holds the query (trimmed; blank filters nothing), then
// filtered by assignee and status as above. Errors: as list_action_items.
ToolResult<std::vector<action_items::ActionItemView>> search_action_items(db::Connection& conn,
                                                                          const std::optional<std::string>& query,
                                                                          const std::optional<std::string>& status,
                                                                          const std::optional<std::string>& assignee,
                                                                          int64_t limit);

}  // namespace quil::mcp
