// Notion in the real program: `quil --headless` with loopback stand-ins of
// the notes model and of Notion (which refuses a wrong version header or
// bearer, unknown properties and values of the wrong type). The user
// connects with a pasted token and chooses a database through the
// commands; a processed meeting then goes there as a page, and its action
// items as rows, on its own and again on demand.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "faults/quil_home.hpp"
#include "support/eventually.hpp"
#include "support/fake_llm_services.hpp"
#include "support/headless_app.hpp"
#include "support/notion_fake.hpp"

namespace quil::integrations {
namespace {

using namespace std::chrono_literals;
using quil::testing::NotionFake;

std::string notion_program_title(const NotionFake::Page& page) {
  std::string text;
  for (const auto& e : page.properties["Name"]["title"]) text += e["text"]["content"].get<std::string>();
  return text;
}

TEST(NotionInTheProgram, AProcessedMeetingGoesToTheChosenDatabaseOnItsOwnAndOnDemand) {
  faults::QuilHome home;
  faults::PipelineServices services;
  // The notes model names one action item with a deadline no date holds.
  const std::string notes = nlohmann::json{
      {"title", "採用の打ち合わせ"},
      {"tags", {"採用"}},
      {"overview", {"募集を来月から始める"}},
      {"topics", nlohmann::json::array()},
      {"decisions", {{{"content", "来月から二名を募集する"}, {"owner", nullptr}, {"context", nullptr}}}},
      {"action_items", {{{"assignee", "佐藤"}, {"task", "募集要項を用意する"}, {"due", "来週金曜"}, {"done", false}}}},
      {"key_numbers", nlohmann::json::array()},
      {"entities", nlohmann::json::array()}}.dump();
  services.notes.on("POST", "/v1/chat/completions",
                    quil::testing::FakeResponse{.body = quil::testing::openai_reply(notes)});
  NotionFake notion;
  const std::string database = notion.add_database({{"Name", {"title"}},
                                                    {"Date", {"date"}},
                                                    {"Participants", {"rich_text"}},
                                                    {"Duration", {"number"}},
                                                    {"Project", {"select"}},
                                                    {"Owner", {"rich_text"}},
                                                    {"Due", {"date"}},
                                                    {"Status", {"status", {"Not started", "In progress", "Done"}}},
                                                    {"Meeting", {"rich_text"}}},
                                                   "会議の記録");

  std::vector<std::string> env = {"HOME=" + home.home().string(), "XDG_DATA_HOME=" + (home.home() / "data").string(),
                                  "QUIL_NOTION_BASE_URL=" + notion.base_url()};
  for (auto& e : services.env()) env.push_back(e);
  auto quil = faults::start_quil(env);
  ASSERT_TRUE(quil.app);

  const auto connected = faults::call_ok(quil, "notion_connect", {{"token", " " + notion.token() + "\n"}});
  ASSERT_EQ(connected.dump(), nlohmann::json({{"databases", {{{"id", database}, {"title", "会議の記録"}}}}}).dump());
  faults::call_ok(quil, "notion_save_database", {{"databaseId", database}, {"databaseName", "会議の記録"}});
  faults::call_ok(quil, "notion_auto_post_action_items_set", {{"value", true}});
  EXPECT_EQ(faults::call_ok(quil, "notion_status", nlohmann::json::object()).dump(),
            nlohmann::json({{"connected", true}, {"database_name", "会議の記録"}, {"database_id", database}}).dump());

  const std::string minutes =
      "採用の打ち合わせ\n参加者: 田中、佐藤\n来月から二名の募集を始めることにした。募集要項は佐藤が来週金曜までに用意する。"
      "面接は田中と佐藤の二人で担当し、候補者の日程は人事部が調整する。予算は据え置きとする。";
  const std::string id = faults::call_ok(quil, "import_pasted_text", {{"text", minutes}, {"titleHint", "採用の打ち合わせ"}});
  ASSERT_FALSE(id.empty());

  // On its own: the page once the notes are stored, then the item's row.
  ASSERT_TRUE(testing::eventually([&] { return notion.pages().size() >= 2; }, 120s)) << quil.app->output();
  ASSERT_TRUE(testing::eventually(
      [&] { return quil.app->output().find("[Notion] auto-posted 1 action items for meeting " + id) != std::string::npos; },
      30s))
      << quil.app->output();
  auto pages = notion.pages();
  ASSERT_EQ(pages.size(), 2u);
  // The follow-up steps run side by side: the meeting's page (the one with
  // its duration) and the item's row arrive in either order.
  if (!pages[0].properties.contains("Duration")) std::swap(pages[0], pages[1]);
  const std::string title = notion_program_title(pages[0]);
  EXPECT_FALSE(title.empty());
  EXPECT_TRUE(pages[0].properties.contains("Duration"));
  std::vector<std::string> headings;
  for (const auto& b : pages[0].blocks) {
    if (b["type"] == "heading_2") headings.push_back(b["heading_2"]["rich_text"][0]["text"]["content"]);
  }
  EXPECT_EQ(headings, (std::vector<std::string>{"要約", "決定事項", "アクションアイテム", "文字起こし"}));
  // 来週金曜 is no date: it stays with the task, and the row is accepted.
  EXPECT_EQ(notion_program_title(pages[1]), "募集要項を用意する（期限: 来週金曜）");
  EXPECT_EQ(pages[1].properties["Owner"]["rich_text"][0]["text"]["content"], "佐藤");
  EXPECT_EQ(pages[1].properties["Status"]["status"]["name"], "Not started");
  EXPECT_EQ(pages[1].properties["Meeting"]["rich_text"][0]["text"]["content"], title);
  EXPECT_FALSE(pages[1].properties.contains("Due"));

  // On demand: a second page and the row again.
  const std::string url = faults::call_ok(quil, "notion_export_meeting", {{"meetingId", id}});
  EXPECT_TRUE(url.starts_with("https://www.notion.so/")) << url;
  EXPECT_EQ(faults::call_ok(quil, "notion_post_action_items", {{"meetingId", id}}),
            nlohmann::json({{"posted", 1}, {"failed", nlohmann::json::array()}}));
  pages = notion.pages();
  ASSERT_EQ(pages.size(), 4u);
  if (!pages[0].properties.contains("Duration")) std::swap(pages[0], pages[1]);
  EXPECT_EQ(notion_program_title(pages[2]), title);
  EXPECT_EQ(pages[2].blocks.size(), pages[0].blocks.size());
  EXPECT_EQ(notion_program_title(pages[3]), "募集要項を用意する（期限: 来週金曜）");
  EXPECT_EQ(quil.app->output().find(notion.token()), std::string::npos) << "the token never reaches the log";
}

}  // namespace
}  // namespace quil::integrations
