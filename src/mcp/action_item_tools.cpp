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

// The meetings that mention the entity the text names; empty when nothing
// resolves or a read fails.
std::unordered_set<std::string> company_meetings(db::Connection& conn, const std::string& company) {
  auto entity = knowledge::find_entity(conn, company);
  if (!entity || !*entity) return {};
  auto ids = knowledge::get_meeting_ids_for_entity(conn, (*entity)->id);
  if (!ids) return {};
  return {ids->begin(), ids->end()};
}

// The filters both tools share, each absent unless asked for; an item is
// kept when it passes every one.
struct ItemFilter {
  std::optional<std::string> text;      // lower-cased, in task, meeting title or description
  std::optional<std::string> assignee;  // lower-cased
  std::optional<bool> done;
  std::optional<std::unordered_set<std::string>> meetings;

  void set_assignee(const std::optional<std::string>& value) {
    if (value) assignee = util::unicode_lower(*value);
  }
  void set_status(const std::optional<std::string>& value) {
    if (!value) return;
    const std::string word = util::unicode_lower(*value);
    if (word == "done" || word == "completed") done = true;
    if (word == "open" || word == "pending") done = false;
  }

  bool keeps(const ActionItemView& item) const {
    if (done && item.done != *done) return false;
    if (meetings && !meetings->contains(item.meeting_id)) return false;
    if (assignee && !util::contains_ignoring_case(item.assignee, *assignee)) return false;
    return !text || util::contains_ignoring_case(item.task, *text) ||
           util::contains_ignoring_case(item.meeting_title, *text) ||
           (item.description && util::contains_ignoring_case(*item.description, *text));
  }
};

// The items the filter keeps, in the tracker's order, at most limit of them.
ToolResult<Items> read_items(db::Connection& conn, const ItemFilter& filter, std::optional<int64_t> limit) {
  Items kept;
  auto read = action_items::for_each_item(conn, [&](ActionItemView&& item) {
    if (filter.keeps(item)) kept.push_back(std::move(item));
    return !limit || static_cast<int64_t>(kept.size()) < *limit;
  });
  if (!read) return std::unexpected(read.error());
  return kept;
}

}  // namespace

ToolResult<std::vector<ActionItemView>> list_action_items(db::Connection& conn,
                                                          const std::optional<std::string>& assignee,
                                                          const std::optional<std::string>& status,
                                                          const std::optional<std::string>& company) {
  ItemFilter filter;
  filter.set_assignee(assignee);
  filter.set_status(status);
  if (company) filter.meetings = company_meetings(conn, *company);
  return read_items(conn, filter, std::nullopt);
}

ToolResult<std::vector<ActionItemView>> search_action_items(db::Connection& conn,
                                                            const std::optional<std::string>& query,
                                                            const std::optional<std::string>& status,
                                                            const std::optional<std::string>& assignee,
                                                            int64_t limit) {
  ItemFilter filter;
  const std::string_view trimmed = query ? util::trim_white_space(*query) : std::string_view();
  if (!trimmed.empty()) filter.text = util::unicode_lower(trimmed);
  filter.set_assignee(assignee);
  filter.set_status(status);
  return read_items(conn, filter, std::clamp<int64_t>(limit, 1, kSearchMaxLimit));
}

}  // namespace quil::mcp
