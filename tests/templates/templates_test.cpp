#include "templates/templates.hpp"

#include <gtest/gtest.h>

namespace quil::templates {
namespace {

TEST(MeetingTemplates, ListIsTheFiveBuiltInsInOrder) {
  auto listed = cmd::cmd_list_templates();
  ASSERT_TRUE(listed);
  EXPECT_EQ(compact_json(*listed),
            R"([{"id":"weekly_standup","name":"Weekly Standup","name_ja":"週次定例",)"
            R"("prompt_additions":"Focus on: progress since last week, blockers, next week plans",)"
            R"("sections":["progress","blockers","next_actions"]},)"
            R"({"id":"client_meeting","name":"Client Meeting","name_ja":"クライアントミーティング",)"
            R"("prompt_additions":"Use polite language (です/ます). Focus on requirements and deliverables.",)"
            R"("sections":["requirements","deliverables","timeline","next_steps"]},)"
            R"({"id":"one_on_one","name":"1on1","name_ja":"1on1ミーティング",)"
            R"("prompt_additions":"Preserve emotional nuance. Focus on feedback and growth.",)"
            R"("sections":["feedback","growth_areas","goals","support_needed"]},)"
            R"({"id":"brainstorm","name":"Brainstorm","name_ja":"ブレインストーミング",)"
            R"("prompt_additions":"List ALL ideas without evaluation. Group by theme.",)"
            R"("sections":["ideas","themes","top_picks","next_steps"]},)"
            R"({"id":"sales_call","name":"Sales Call","name_ja":"営業コール",)"
            R"("prompt_additions":"Extract objections, pricing sensitivity, buying signals, next steps.",)"
            R"("sections":["prospect_info","objections","pricing","next_steps","deal_score"]}])");
  EXPECT_EQ(cmd::cmd_list_templates(), listed);
}

TEST(MeetingTemplates, LookupMatchesTheWholeIdExactly) {
  auto sales = cmd::cmd_get_template("sales_call");
  ASSERT_TRUE(sales);
  EXPECT_EQ((*sales)["name"], "Sales Call");
  EXPECT_EQ((*sales)["sections"].size(), 5u);
  EXPECT_EQ((*sales)["sections"].back(), "deal_score");
  for (const char* id : {"Sales_Call", "SALES_CALL", "sales", "sales_call ", " sales_call", ""}) {
    auto found = cmd::cmd_get_template(id);
    ASSERT_TRUE(found) << id;
    EXPECT_TRUE(found->is_null()) << id;
  }
  EXPECT_FALSE(get_template(std::string_view("sales_call\0", 11)));
  for (const auto& meeting_template : builtin_templates()) {
    auto found = get_template(meeting_template.id);
    ASSERT_TRUE(found) << meeting_template.id;
    EXPECT_EQ(found->name_ja, meeting_template.name_ja);
  }
}

}  // namespace
}  // namespace quil::templates
