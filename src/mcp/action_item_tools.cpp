#include "mcp/action_item_tools.hpp"

#include <algorithm>
#include <initializer_list>

#include "knowledge/entities.hpp"
#include "util/query_text.hpp"
#include "util/text_case.hpp"
#include "util/white_space.hpp"

namespace quil::mcp {
namespace {

using action_items::ActionItemView;
using Items = std::vector<ActionItemView>;

constexpr int64_t kItemSearchMaxLimit = 200;

// The entity the text names (exact name, then alias, then pattern), or none
// when nothing resolves or the look-up fails.
std::optional<std::string> company_entity(db::Connection& conn, const std::string& company) {
  auto entity = knowledge::find_entity(conn, company);
  if (!entity || !*entity) return std::nullopt;
  return (*entity)->id;
}

// The filters both tools share, each absent unless asked for; an item is
// kept when it passes every one. The status and the company narrow the read
// itself (scope); the texts are matched here.
struct ItemFilter {
  action_items::ItemScope scope;
  std::optional<std::string> text;      // lower-cased, in task, meeting title or description
  std::optional<std::string> assignee;  // lower-cased
  bool nothing = false;                 // a company that names no entity keeps no item

  void set_assignee(const std::optional<std::string>& value) {
    if (!value) return;
    assignee = util::unicode_lower(*value);
    // Such a text is matched case-blind only where its bytes occur, so the
    // read can leave out every other item; the kept copy, whatever its letters.
    if (util::is_caseless(*assignee)) scope.assignee_holds = assignee;
    scope.assignee_lowered = assignee;
  }
  void set_status(const std::optional<std::string>& value) {
    if (!value) return;
    const std::string word = util::unicode_lower(*value);
    if (word == "done" || word == "completed") scope.done = true;
    if (word == "open" || word == "pending") scope.done = false;
  }

  bool keeps(const ActionItemView& item) const {
    if (nothing) return false;
    if (assignee && !util::contains_ignoring_case(item.assignee, *assignee)) return false;
    return !text || util::contains_ignoring_case(item.task, *text) ||
           util::contains_ignoring_case(item.meeting_title, *text) ||
           (item.description && util::contains_ignoring_case(*item.description, *text));
  }
};

// The items the filter keeps, in the tracker's order, at most limit of them.
ToolResult<Items> read_items(db::Connection& conn, const ItemFilter& filter, std::optional<int64_t> limit) {
  Items kept;
  if (filter.nothing) return kept;
  auto read = action_items::for_each_item_kept(conn, filter.scope, [&](ActionItemView&& item) {
    if (filter.keeps(item)) kept.push_back(std::move(item));
    return !limit || static_cast<int64_t>(kept.size()) < *limit;
  });
  if (!read) return std::unexpected(read.error());
  return kept;
}

// The first of the typed texts that is too long to serve, as the tool's
// error; nothing when every one given is short enough.
std::optional<std::string> overlong_item_text(std::initializer_list<const std::optional<std::string>*> texts) {
  for (const std::optional<std::string>* text : texts) {
    if (!*text) continue;
    if (auto ok = util::check_query_length(**text); !ok) return ok.error().text();
  }
  return std::nullopt;
}

}  // namespace

ToolResult<ActionItemPage> list_action_items(db::Connection& conn, const std::optional<std::string>& assignee,
                                             const std::optional<std::string>& status,
                                             const std::optional<std::string>& company, int64_t offset,
                                             int64_t limit) {
  if (auto refused = overlong_item_text({&assignee, &status, &company})) return std::unexpected(std::move(*refused));
  ActionItemPage page{.offset = std::max<int64_t>(offset, 0),
                      .limit = std::clamp<int64_t>(limit, 1, kItemListMaxLimit)};
  ItemFilter filter;
  filter.set_assignee(assignee);
  filter.set_status(status);
  if (company) {
    filter.scope.mentioned_entity = company_entity(conn, *company);
    filter.nothing = !filter.scope.mentioned_entity;
  }
  if (filter.nothing) return page;
  filter.scope.stops_early = true;
  // The items before the page are passed over as they come; one item past
  // the page tells that another page follows.
  int64_t passed = 0;
  bool more = false;
  auto read = action_items::for_each_item_kept(conn, filter.scope, [&](ActionItemView&& item) {
    if (!filter.keeps(item)) return true;
    if (passed < page.offset) {
      ++passed;
      return true;
    }
    if (static_cast<int64_t>(page.items.size()) == page.limit) {
      more = true;
      return false;
    }
    page.items.push_back(std::move(item));
    return true;
  });
  if (!read) return std::unexpected(read.error());
  if (more) page.next_offset = page.offset + page.limit;
  return page;
}

ToolResult<std::vector<ActionItemView>> search_action_items(db::Connection& conn,
                                                            const std::optional<std::string>& query,
                                                            const std::optional<std::string>& status,
                                                            const std::optional<std::string>& assignee,
                                                            int64_t limit) {
  if (auto refused = overlong_item_text({&query, &status, &assignee})) return std::unexpected(std::move(*refused));
  ItemFilter filter;
  const std::string_view trimmed = query ? util::trim_white_space(*query) : std::string_view();
  if (!trimmed.empty()) filter.text = util::unicode_lower(trimmed);
  if (filter.text && util::is_caseless(*filter.text)) filter.scope.text_holds = filter.text;
  filter.scope.text_lowered = filter.text;
  filter.set_assignee(assignee);
  filter.set_status(status);
  filter.scope.stops_early = true;
  return read_items(conn, filter, std::clamp<int64_t>(limit, 1, kItemSearchMaxLimit));
}

}  // namespace quil::mcp
