#include "mcp/action_item_tools.hpp"

#include <algorithm>
#include <unordered_set>

#include "knowledge/entities.hpp"
#include "util/text_case.hpp"
#include "util/white_space.hpp"

namespace quil::mcp {
namespace {

using action_items::ActionItemView;
using Items = std::vector<ActionItemView>;

constexpr int64_t kSearchMaxLimit = 200;

template <class Keep>
void keep_if(Items& items, Keep keep) {
  std::erase_if(items, [&](const ActionItemView& item) { return !keep(item); });
}


void filter_assignee(Items& items, const std::optional<std::string>& assignee) {
  if (!assignee) return;
  const std::string needle = util::unicode_lower(*assignee);
  keep_if(items, [&](const ActionItemView& item) { return util::contains_ignoring_case(item.assignee, needle); });
}

void filter_status(Items& items, const std::optional<std::string>& status) {
  if (!status) return;
  const std::string word = util::unicode_lower(*status);
  if (word == "done" || word == "completed") {
    keep_if(items, [](const ActionItemView& item) { return item.done; });
  } else if (word == "open" || word == "pending") {
    keep_if(items, [](const ActionItemView& item) { return !item.done; });
  }
}

// The meetings that mention the entity the text names; empty when nothing
// resolves or a read fails.
std::unordered_set<std::string> company_meetings(db::Connection& conn, const std::string& company) {
  auto entity = knowledge::find_entity(conn, company);
  if (!entity || !*entity) return {};
  auto ids = knowledge::get_meeting_ids_for_entity(conn, (*entity)->id);
  if (!ids) return {};
  return {ids->begin(), ids->end()};
}

bool matches_text(const ActionItemView& item, std::string_view needle) {
  return util::contains_ignoring_case(item.task, needle) || util::contains_ignoring_case(item.meeting_title, needle) ||
         (item.description && util::contains_ignoring_case(*item.description, needle));
}

}  // namespace

ToolResult<std::vector<ActionItemView>> list_action_items(db::Connection& conn,
                                                          const std::optional<std::string>& assignee,
                                                          const std::optional<std::string>& status,
                                                          const std::optional<std::string>& company) {
  auto items = action_items::get_all_items(conn);
  if (!items) return items;
  filter_assignee(*items, assignee);
  filter_status(*items, status);
  if (company) {
    const auto meetings = company_meetings(conn, *company);
    keep_if(*items, [&](const ActionItemView& item) { return meetings.contains(item.meeting_id); });
  }
  return items;
}

ToolResult<std::vector<ActionItemView>> search_action_items(db::Connection& conn,
                                                            const std::optional<std::string>& query,
                                                            const std::optional<std::string>& status,
                                                            const std::optional<std::string>& assignee,
                                                            int64_t limit) {
  limit = std::clamp<int64_t>(limit, 1, kSearchMaxLimit);
  auto items = action_items::get_all_items(conn);
  if (!items) return items;
  const std::string_view trimmed = query ? util::trim_white_space(*query) : std::string_view();
  if (!trimmed.empty()) {
    const std::string needle = util::unicode_lower(trimmed);
    keep_if(*items, [&](const ActionItemView& item) { return matches_text(item, needle); });
  }
  filter_assignee(*items, assignee);
  filter_status(*items, status);
  if (static_cast<int64_t>(items->size()) > limit) items->resize(static_cast<size_t>(limit));
  return items;
}

}  // namespace quil::mcp
