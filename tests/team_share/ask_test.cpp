// Questions over team-shared meetings: the backend's team search (the
// loopback team backend) finds the excerpts, the answer writer stands in for
// the model and records what it was asked.
#include <gtest/gtest.h>

#include "knowledge/ask.hpp"
#include "team_share/ask.hpp"
#include "team_fixture.hpp"

namespace quil::team_share {
namespace {

using fixture::json;
using fixture::TeamTest;
using fixture::paths::kSearchPath;

class TeamAskTest : public TeamTest {
 protected:
  // Managed answer writer: answers answer_ (or fails with failure_) and
  // records the system prompt and the user message.
  void with_model() {
    app_.manage_new<knowledge::AskModels>(knowledge::AskModels{[this]() -> std::optional<knowledge::AnswerWriter> {
      return knowledge::AnswerWriter([this](std::string_view system, std::string_view user, uint32_t max_tokens,
                                            const knowledge::AnswerDelta&) -> std::expected<std::string, CommandError> {
        ++model_calls_;
        system_ = system;
        user_ = user;
        max_tokens_ = max_tokens;
        if (!failure_.empty()) return std::unexpected(CommandError{failure_kind_, failure_});
        return answer_;
      });
    }});
  }

  shell::Reply ask(const std::string& query, json history = json::array()) {
    return call("ask_quil_team", {{"workspaceId", "ws-a"}, {"query", query}, {"history", std::move(history)}});
  }

  int model_calls_ = 0;
  std::string system_, user_, failure_, answer_ = "予算は承認されました。";
  ErrorKind failure_kind_ = ErrorKind::Other;
  uint32_t max_tokens_ = 0;
};

TEST_F(TeamAskTest, FixedAnswersAndRefusalsComeBeforeAnyModelCall) {
  // Without a key: refused before the search, even signed out.
  sign_out();
  EXPECT_EQ(ask("予算は？").error().text(), knowledge::kAskNoGeminiKey);
  // A blank question needs neither key nor session.
  EXPECT_EQ(ask(" \u3000\n")->dump(), R"({"answer":"質問を入力してください。","citations":[]})");
  EXPECT_EQ(fake_.count(kSearchPath), 0u);

  with_model();
  EXPECT_EQ(ask("予算は？").error().text(), "サインインが必要です");
  sign_in(fixture::kToken, fixture::kUser);
  fake_.set_search_answer(200, R"({"hits":[]})");
  EXPECT_EQ(ask("予算は？")->dump(),
            R"({"answer":"チームに共有された会議の中に関連する内容が見つかりませんでした。","citations":[]})");
  fake_.set_search_answer(500, "down");
  EXPECT_EQ(ask("予算は？").error().text(), "チーム検索に失敗しました (500 Internal Server Error: down)");
  EXPECT_EQ(model_calls_, 0);

  fake_.set_search_answer(200, R"({"hits":[{"meeting_id":"m1","title":"予算会議","excerpt":"承認"}]})");
  failure_ = "Gemini API error 429 Too Many Requests";
  failure_kind_ = ErrorKind::RateLimited;
  auto limited = ask("予算は？");
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().text(), "回答生成に失敗しました: Gemini API error 429 Too Many Requests");
  EXPECT_EQ(limited.error().kind, ErrorKind::RateLimited);  // the page words it by kind
}

TEST_F(TeamAskTest, EveryHitIsNumberedInTheContextAndCitedInOrderWithoutTimes) {
  with_model();
  fake_.set_search_answer(200, R"({"hits":[
      {"meeting_id":"m1","title":"予算会議","date":"2026-12-01","excerpt":"来期予算は承認された"},
      {"meeting_id":"m1","title":"予算会議","date":"2026-12-01","excerpt":"広告費は据え置き"},
      {"meeting_id":"m2","title":"週次定例","date":null,"excerpt":"予算の再確認"}]})");
  json history = json::array();
  for (int i = 1; i <= 8; ++i) history.push_back({{"role", i % 2 ? "user" : "assistant"}, {"content", fmt::format("発言{}", i)}});
  const std::string question = "予算は\"承認\"された? 「広告費」は？";
  auto reply = ask(question, history);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->dump(),
            R"({"answer":"予算は承認されました。","citations":[)"
            R"({"meeting_id":"m1","title":"予算会議","date":"2026-12-01","time_offset_sec":null},)"
            R"({"meeting_id":"m1","title":"予算会議","date":"2026-12-01","time_offset_sec":null},)"
            R"({"meeting_id":"m2","title":"週次定例","date":null,"time_offset_sec":null}]})");
  EXPECT_EQ(system_, kTeamAskSystemPrompt);
  EXPECT_EQ(max_tokens_, knowledge::kAskMaxOutputTokens);
  const std::string context =
      "[出典1] 予算会議 (2026-12-01)\n来期予算は承認された\n\n"
      "[出典2] 予算会議 (2026-12-01)\n広告費は据え置き\n\n"
      "[出典3] 週次定例 (日付不明)\n予算の再確認\n\n";
  std::vector<knowledge::ChatTurn> turns;
  for (int i = 1; i <= 8; ++i) turns.push_back({i % 2 ? "user" : "assistant", fmt::format("発言{}", i)});
  EXPECT_EQ(user_, knowledge::build_prompt(turns, context, question));
  EXPECT_EQ(user_.find("発言2"), std::string::npos) << "only the last six turns reach the model";
  // The question goes to the search as it was typed.
  EXPECT_EQ(json::parse(requests_to(kSearchPath).back().body)["query"], question);
}

// ---- the workspaces a question can be asked over

using fixture::paths::kListPath;

class WorkspaceListTest : public TeamTest {};

TEST_F(WorkspaceListTest, TheWorkspaceListShowsOnlyTheUsersWorkspacesWithTheirRoles) {
  fake_.add_workspace("ws-b", "マイワークスペース");
  fake_.add_member("ws-b", fixture::kUser, "owner");
  fake_.add_workspace("ws-c", "他社");
  fake_.add_member("ws-c", "u-other", "owner");
  auto listed = call("cloud_list_workspaces");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(listed->dump(),
            R"([{"id":"ws-a","name":"営業部","role":"member","joined_at":"2026-01-05T09:00:00+00:00"},)"
            R"({"id":"ws-b","name":"マイワークスペース","role":"owner","joined_at":"2026-01-05T09:00:00+00:00"}])");
  // Keys the backend adds never reach the page.
  fake_.fail_next(kListPath, 1, 200, R"([{"id":"ws-a","name":"営業部","role":"member","joined_at":"j","secret":"x"}])");
  EXPECT_EQ(call("cloud_list_workspaces")->dump(), R"([{"id":"ws-a","name":"営業部","role":"member","joined_at":"j"}])");
}

TEST_F(WorkspaceListTest, TheWorkspaceListQuotesEveryRefusal) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {500, "boom", "list_workspaces 500 Internal Server Error: boom"},
      {200, R"({"id":"ws-a"})", "list_workspaces parse: invalid type: expected a sequence"},
      {200, R"([{"id":"ws-a","role":"member"}])", "list_workspaces parse: missing field `name`"},
  };
  for (const auto& c : cases) {
    fake_.fail_next(kListPath, 1, c.status, c.body);
    EXPECT_EQ(call("cloud_list_workspaces").error().text(), c.error) << c.body;
  }
  sign_out();
  const size_t sent = fake_.count(kListPath);
  EXPECT_EQ(call("cloud_list_workspaces").error().text(), "not authenticated — sign in first");
  EXPECT_EQ(fake_.count(kListPath), sent) << "nothing is sent for a signed-out user";
}

}  // namespace
}  // namespace quil::team_share
