#include "insights/rule_match.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "meetings/meeting_tags.hpp"
#include "util/white_space.hpp"

namespace quil::insights {

MatchContext build_match_context(db::Connection& conn, std::string_view meeting_id, std::string title,
                                 std::string meeting_type) {
  MatchContext context{std::move(title), std::move(meeting_type), {}};
  if (auto tags = meetings::tag_names_of_meeting(conn, meeting_id)) context.tag_names = std::move(*tags);
  return context;
}

bool rule_matches(std::string_view meeting_type_filter, std::string_view conditions_json, const MatchContext& context) {
  std::string_view filter = util::trim_white_space(meeting_type_filter);
  if (!filter.empty()) {
    bool tagged = std::ranges::find(context.tag_names, filter) != context.tag_names.end();
    if (!tagged && context.meeting_type.find(filter) == std::string::npos &&
        context.title.find(filter) == std::string::npos) {
      return false;
    }
  }
  if (util::trim_white_space(conditions_json).empty()) return true;
  auto tree = nlohmann::json::parse(conditions_json, nullptr, false);
  if (tree.is_discarded()) return true;
  return tree.is_object() && tree.empty();
}

}  // namespace quil::insights
