// Living documents in the real program: `quil --headless` against the
// loopback Notion (a project log whose decision log sits inside a toggle),
// the loopback model that reads the scan and the instruction, and the
// pipeline's stand-ins. Through the bridge, as the settings page does it:
// connect, search and register the log, scan it, map decisions to its
// decision log in plain Japanese, process a meeting, and append the
// meeting's decisions under the mapped section.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "faults/quil_home.hpp"
#include "support/eventually.hpp"
#include "support/headless_app.hpp"
#include "support/notion_fake.hpp"
#include "support/notion_model_fake.hpp"

namespace quil::integrations {
namespace notion_documents_program_test {

using namespace std::chrono_literals;

nlohmann::json text_block(const std::string& type, const std::string& text) {
  nlohmann::json piece = nlohmann::json::object();
  piece["type"] = "text";
  piece["text"]["content"] = text;
  nlohmann::json block = nlohmann::json::object();
  block["type"] = type;
  block[type]["rich_text"] = nlohmann::json::array({piece});
  return block;
}

std::vector<std::string> texts(const nlohmann::json& blocks) {
  std::vector<std::string> out;
  for (const auto& b : blocks) {
    std::string text;
    const std::string type = b["type"];
    for (const auto& e : b[type].value("rich_text", nlohmann::json::array())) text += e.value("plain_text", "");
    out.push_back(text);
  }
  return out;
}

TEST(LivingDocumentsInTheProgram, AProcessedMeetingsDecisionsLandUnderTheMappedSection) {
  faults::QuilHome home;
  faults::PipelineServices services;
  quil::testing::NotionFake notion;
  quil::testing::NotionModelFake model;
  const std::string database = notion.add_database(
      {{"Name", {"title"}}, {"Date", {"date"}}, {"Participants", {"rich_text"}}, {"Duration", {"number"}}, {"Project", {"select"}}},
      "会議の記録");
  nlohmann::json month = text_block("toggle", "2025年6月");
  month["children"] = nlohmann::json::array({text_block("heading_2", "決定ログ"), text_block("paragraph", "6/1 予算を確定")});
  const std::string page = notion.add_document(
      nlohmann::json::array(
          {text_block("heading_1", "プロジェクトログ"), month, text_block("heading_2", "課題"), text_block("paragraph", "採用")}),
      "プロジェクトログ");

  std::vector<std::string> env = {"HOME=" + home.home().string(), "XDG_DATA_HOME=" + (home.home() / "data").string(),
                                  "QUIL_NOTION_BASE_URL=" + notion.base_url(),
                                  "QUIL_ANTHROPIC_BASE_URL=" + model.url(),
                                  "ANTHROPIC_API_KEY=" + std::string(quil::testing::NotionModelFake::kApiKey)};
  for (auto& e : services.env()) env.push_back(e);
  auto quil = faults::start_quil(env);
  ASSERT_TRUE(quil.app);

  faults::call_ok(quil, "notion_connect", {{"token", notion.token()}});
  faults::call_ok(quil, "notion_save_database", {{"databaseId", database}, {"databaseName", "会議の記録"}});

  const auto found = faults::call_ok(quil, "notion_search_docs", {{"query", "プロジェクト"}, {"kinds", {"page"}}});
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0]["id"], page);
  const std::string target = faults::call_ok(quil, "notion_register_target_doc", {{"doc", found[0]}});
  const auto registered = faults::call_ok(quil, "notion_list_target_docs", nlohmann::json::object());
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0]["title"], "プロジェクトログ");

  const auto sections = faults::call_ok(quil, "notion_scan_structure", {{"targetDocId", target}});
  ASSERT_EQ(sections.size(), 3u) << sections.dump();
  EXPECT_EQ(sections[1]["title"], "決定ログ");
  EXPECT_EQ(sections[1]["semantic_category"], "decision");

  const auto proposed = faults::call_ok(
      quil, "notion_parse_mapping", {{"targetDocId", target}, {"instruction", "会議の決定事項は「決定ログ」の下に追記して"}});
  ASSERT_EQ(proposed.size(), 1u) << proposed.dump();
  const auto rules = faults::call_ok(quil, "notion_save_mapping_rules", {{"targetDocId", target}, {"rules", proposed}});
  ASSERT_EQ(rules.size(), 1u) << rules.dump();
  EXPECT_EQ(rules[0]["source_type"], "decision");
  EXPECT_EQ(rules[0]["dest"]["dest_section_id"], sections[1]["id"]);

  const std::string minutes =
      "定例会議\n参加者: 田中、佐藤\n来期の予算について確認した。広告費を一割減らし、開発費に回す。"
      "次回までに田中が見積もりを出す。佐藤は四半期ごとの支出を表にまとめ、来週の会議で共有する。"
      "予算の上限は据え置きとし、追加の要望は翌月の定例で改めて検討することになった。";
  const std::string meeting = faults::call_ok(quil, "import_pasted_text", {{"text", minutes}, {"titleHint", "週次定例"}});
  ASSERT_FALSE(meeting.empty());
  nlohmann::json notes;
  ASSERT_TRUE(quil::testing::eventually(
      [&] {
        notes = faults::call_ok(quil, "get_notes_for_meeting", {{"meetingId", meeting}});
        return notes.is_object() &&
               faults::call_ok(quil, "get_meeting", {{"meetingId", meeting}}).value("status", "") == "ready";
      },
      120s))
      << quil.app->output();
  std::vector<std::string> decisions;
  for (const auto& d : notes.value("decisions", nlohmann::json::array())) decisions.push_back(d);
  ASSERT_FALSE(decisions.empty()) << notes.dump();

  // The page does what the mapping says: the meeting's decisions go after
  // the section the decision rule names.
  const auto appended = faults::call_ok(quil, "notion_append_to_section",
                                        {{"targetDocId", target},
                                         {"sectionId", rules[0]["dest"]["dest_section_id"]},
                                         {"items", decisions}});
  EXPECT_EQ(appended, decisions.size());
  const auto in_month = texts(notion.document_tree(notion.find_block(page, "2025年6月")));
  ASSERT_GE(in_month.size(), 2 + decisions.size());
  EXPECT_EQ(in_month[0], "決定ログ");
  EXPECT_EQ(std::vector<std::string>(in_month.begin() + 1, in_month.begin() + 1 + static_cast<long>(decisions.size())),
            decisions);
  EXPECT_EQ(in_month.back(), "6/1 予算を確定");
  EXPECT_EQ(quil.app->output().find(notion.token()), std::string::npos) << "the token never reaches the log";
}

}  // namespace notion_documents_program_test
}  // namespace quil::integrations
