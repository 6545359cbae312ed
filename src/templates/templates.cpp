#include "templates/templates.hpp"

#include <algorithm>
#include <array>

#include "util/json_fields.hpp"

namespace quil::templates {
namespace {

constexpr std::array<std::string_view, 3> kStandupSections = {"progress", "blockers", "next_actions"};
constexpr std::array<std::string_view, 4> kClientSections = {"requirements", "deliverables", "timeline", "next_steps"};
constexpr std::array<std::string_view, 4> kOneOnOneSections = {"feedback", "growth_areas", "goals", "support_needed"};
constexpr std::array<std::string_view, 4> kBrainstormSections = {"ideas", "themes", "top_picks", "next_steps"};
constexpr std::array<std::string_view, 5> kSalesSections = {"prospect_info", "objections", "pricing", "next_steps",
                                                            "deal_score"};

constexpr std::array<MeetingTemplate, 5> kTemplates = {{
    {"weekly_standup", "Weekly Standup", "週次定例",
     "Focus on: progress since last week, blockers, next week plans", kStandupSections},
    {"client_meeting", "Client Meeting", "クライアントミーティング",
     "Use polite language (です/ます). Focus on requirements and deliverables.", kClientSections},
    {"one_on_one", "1on1", "1on1ミーティング", "Preserve emotional nuance. Focus on feedback and growth.",
     kOneOnOneSections},
    {"brainstorm", "Brainstorm", "ブレインストーミング", "List ALL ideas without evaluation. Group by theme.",
     kBrainstormSections},
    {"sales_call", "Sales Call", "営業コール",
     "Extract objections, pricing sensitivity, buying signals, next steps.", kSalesSections},
}};

}  // namespace

OrderedJson to_json(const MeetingTemplate& meeting_template) {
  OrderedJson sections = OrderedJson::array();
  for (std::string_view section : meeting_template.sections) sections.push_back(section);
  OrderedJson out = QUIL_JSON_FIELDS(meeting_template, id, name, name_ja, prompt_additions);
  out["sections"] = std::move(sections);
  return out;
}

std::span<const MeetingTemplate> builtin_templates() { return kTemplates; }

std::optional<MeetingTemplate> get_template(std::string_view id) {
  auto found = std::ranges::find(kTemplates, id, &MeetingTemplate::id);
  if (found == kTemplates.end()) return std::nullopt;
  return *found;
}

}  // namespace quil::templates

namespace quil::templates::cmd {

CommandResult cmd_list_templates() {
  OrderedJson out = OrderedJson::array();
  for (const auto& meeting_template : builtin_templates()) out.push_back(to_json(meeting_template));
  return out;
}

CommandResult cmd_get_template(std::string_view id) {
  auto found = get_template(id);
  return found ? to_json(*found) : OrderedJson(nullptr);
}

}  // namespace quil::templates::cmd
