// Every tool once against a library written the way the application writes
// it, with one meeting in the trash that no answer may reveal.
#include "mcp_fixture.hpp"
#include "sample_store.hpp"

namespace quil::mcp {
namespace {

class SampleStoreTest : public ::testing::Test {
 protected:
  SampleStoreTest() : store_((dir_.path() / "quil.db").string(), std::make_shared<pal::FakeSecretStore>()) {
    auto written = testing::write_sample_store(dir_.path());
    if (!written) ADD_FAILURE() << written.error();
  }
  std::string text(std::string_view tool, const Json& arguments) {
    Json result = handle_tools_call(store_, {{"name", tool}, {"arguments", arguments}});
    EXPECT_FALSE(result.contains("isError")) << tool << ": " << result.dump();
    return result["content"][0]["text"].get<std::string>();
  }

  quil::testing::TempDir dir_;
  Store store_;
};

TEST_F(SampleStoreTest, EachToolAnswersAndNothingFromTheTrashShows) {
  struct Call {
    std::string_view tool;
    Json arguments;
    std::string_view expect;  // a piece of the answer
  };
  const Call calls[] = {
      {"search_meetings", {{"query", "予算"}}, "\"meeting_id\": \"mcp-weekly\""},
      {"search_meetings", {{"query", "内緒"}}, "[]"},
      {"get_meeting_notes", {{"meeting_id", "mcp-weekly"}}, "今週の予算を確認した。"},
      {"get_transcript", {{"meeting_id", "mcp-weekly"}}, "\"speaker_id\": \"speaker_0\""},
      {"get_transcript", {{"meeting_id", "mcp-trashed"}}, "\"total\": 0"},
      {"list_recent_meetings", Json::object(), "\"id\": \"mcp-kickoff\""},
      {"list_action_items", {{"company", "ACME"}}, "スケジュール案を作る"},
      {"list_action_items", {{"assignee", "佐藤"}}, "見積書を送付する"},
      {"search_action_items", {{"query", "見積"}}, "見積書を送付する"},
      {"find_profiles", {{"query", "佐藤"}}, "\"meeting_count\": 1"},
      {"find_companies", {{"query", "acme"}}, "\"acme.example\""},
      {"find_companies", {{"query", "Secret"}}, "[]"},
      {"search_calendar", {{"query", "レビュー"}}, "\"display_name\": \"田中\""},
  };
  for (const Call& c : calls) {
    const std::string answer = text(c.tool, c.arguments);
    EXPECT_NE(answer.find(c.expect), std::string::npos) << c.tool << " " << c.arguments.dump() << "\n" << answer;
    for (std::string_view hidden : {"mcp-trashed\"", "内緒", "secret.example", "Secret Corp"}) {
      if (c.tool == "get_transcript" && hidden == "mcp-trashed\"") continue;  // the page names the id asked for
      EXPECT_EQ(answer.find(hidden), std::string::npos) << c.tool << " shows " << hidden << "\n" << answer;
    }
  }
  const Json trashed_notes =
      handle_tools_call(store_, {{"name", "get_meeting_notes"}, {"arguments", {{"meeting_id", "mcp-trashed"}}}});
  EXPECT_EQ(trashed_notes["content"][0]["text"], "会議が見つからないか、まだ議事録がありません");
}

}  // namespace
}  // namespace quil::mcp
