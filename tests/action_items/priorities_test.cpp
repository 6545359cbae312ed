// Today's ranking against a loopback Anthropic service, and the user's ranks.
#include "action_items/priorities.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "action_items/tracker.hpp"
#include "app/store.hpp"
#include "http/shared_clients.hpp"
#include "llm/sonnet.hpp"
#include "support/fake_llm_services.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::action_items {
namespace {

using nlohmann::json;
using quil::testing::FakeHttpServer;
using quil::testing::FakeResponse;
using quil::testing::anthropic_text_reply;
using quil::testing::column;
using quil::testing::exec;
using quil::testing::scalar;

db::Connection ranked_store(const quil::testing::TempDir& dir) {
  auto conn = app::open_store(dir.path());
  if (!conn) throw std::runtime_error(conn.error().message());
  if (auto created = create_action_items_table(*conn); !created) throw std::runtime_error(created.error());
  exec(*conn, R"(
    INSERT INTO meetings (id, title, date) VALUES ('m1', '週次定例', '2025-03-03T10:00:00+00:00');
    INSERT INTO action_items_tracker (id, meeting_id, meeting_title, assignee, task, deadline, done, priority, description)
    VALUES ('a', 'm1', '週次定例', '田中', '見積もり送付', '2000-01-01', 0, 'high', '先方が待っている'),
           ('b', 'm1', '週次定例', '', '資料作成', NULL, 0, 'medium', NULL),
           ('c', 'm1', '週次定例', '', '済んだ件', NULL, 1, 'low', NULL);
  )");
  return std::move(*conn);
}

class Ranking : public ::testing::Test {
 protected:
  RankingModel model() const {
    return {[url = fake_.url()]() -> std::optional<JsonCompletion> {
      llm::SonnetClient client(llm::AnthropicDirect{"k"}, "claude-sonnet-4-6", url, http::client(5), http::client(5));
      return [client](std::string_view system, std::string_view user) { return client.complete_json(system, user); };
    }};
  }
  void reply(std::string text) { fake_.on("POST", "/v1/messages", FakeResponse{.body = anthropic_text_reply(text)}); }
  std::vector<std::string> rows() {
    auto held = state_.lock();
    return column(**held, "SELECT action_item_id || '|' || COALESCE(ai_rank, '-') || '|' || COALESCE(reason, '<null>')"
                          " || '|' || COALESCE(user_rank, '-') FROM task_priority ORDER BY action_item_id");
  }

  FakeHttpServer fake_;
  quil::testing::TempDir dir_;
  db::DbState state_{ranked_store(dir_)};
};

TEST_F(Ranking, SendsTheOpenItemsAndStoresTheAcceptedEntriesInOrder) {
  reply(R"({"ranked":[{"id":"zzz","reason":"入力にない"},{"id":"b","reason":"  資料が先  "},
                      {"id":"a","reason":"\u3000"},{"id":"b","reason":"締切が近い"},{"reason":"id なし"}]})");
  ASSERT_TRUE(set_task_user_rank(state_, "b", 7));
  auto ran = prioritize_today_actions(state_, model());
  ASSERT_TRUE(ran) << ran.error();

  // b is written twice: its last place and reason stay; a keeps place 1.
  EXPECT_EQ(rows(), (std::vector<std::string>{"a|1|<null>|-", "b|2|締切が近い|7"}));
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const json body = json::parse(requests[0].body);
  EXPECT_EQ(body["system"], std::string(kPrioritySystemPrompt));
  EXPECT_EQ(std::string(kPrioritySystemPrompt).size(), 826u);
  EXPECT_EQ(body["messages"][0]["content"],
            R"([{"context":"先方が待っている","deadline":"2000-01-01","id":"a","meeting":"週次定例","overdue":true,)"
            R"("priority":"high","task":"見積もり送付"},{"context":null,"deadline":null,"id":"b","meeting":"週次定例",)"
            R"("overdue":false,"priority":"medium","task":"資料作成"}])");
}

TEST_F(Ranking, NoLockIsHeldWhileTheModelThinks) {
  std::atomic<bool> store_was_free = false;
  fake_.on("POST", "/v1/messages", [&](const quil::testing::FakeRequest&) {
    // Another command takes the shared connection while the reply is awaited.
    auto taken = std::async(std::launch::async, [&] { return state_.lock().has_value(); });
    store_was_free = taken.wait_for(std::chrono::seconds(2)) == std::future_status::ready && taken.get();
    return FakeResponse{.body = anthropic_text_reply(R"({"ranked":[{"id":"a","reason":"急ぎ"}]})")};
  });
  ASSERT_TRUE(prioritize_today_actions(state_, model()));
  EXPECT_TRUE(store_was_free);
  EXPECT_EQ(rows(), std::vector<std::string>{"a|0|急ぎ|-"});
}

TEST_F(Ranking, FailuresAndEmptyRepliesWriteNothing) {
  struct Case {
    std::string_view name;
    FakeResponse response;
    std::string error;  // empty: success
    ErrorKind kind = ErrorKind::Other;  // the service's, which the page says why by
  } cases[] = {
      {"no ranked array", {.body = anthropic_text_reply(R"({"order":[]})")}, ""},
      {"ranked not an array", {.body = anthropic_text_reply(R"({"ranked":{"id":"a"}})")}, ""},
      {"malformed JSON", {.body = anthropic_text_reply(R"({"ranked":[{"id":"a",}]})")},
       "Sonnet 優先順位生成失敗: LLM output is not valid JSON", ErrorKind::ServiceFailed},
      {"rate limited", {.status = 429, .body = quil::testing::anthropic_error("Rate limit exceeded")},
       "Sonnet 優先順位生成失敗: Anthropic API error 429 Too Many Requests: Rate limit exceeded", ErrorKind::RateLimited},
      {"key refused", {.status = 401, .body = quil::testing::anthropic_error("invalid x-api-key")},
       "Sonnet 優先順位生成失敗: Anthropic API error 401 Unauthorized: invalid x-api-key", ErrorKind::KeyRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.on("POST", "/v1/messages", c.response);
    auto ran = prioritize_today_actions(state_, model());
    if (c.error.empty()) {
      EXPECT_TRUE(ran) << ran.error();
    } else {
      ASSERT_FALSE(ran);
      EXPECT_TRUE(ran.error().text().starts_with(c.error)) << ran.error();
      EXPECT_EQ(error_kind_name(ran.error().kind), error_kind_name(c.kind));
    }
    EXPECT_TRUE(rows().empty());
  }
}

TEST_F(Ranking, NothingOpenOrNoKeyAsksNoModel) {
  reply(R"({"ranked":[{"id":"a","reason":"x"}]})");
  EXPECT_TRUE(prioritize_today_actions(state_, RankingModel{[] { return std::optional<JsonCompletion>{}; }}));
  {
    auto held = state_.lock();
    exec(**held, "UPDATE action_items_tracker SET done = 1");
  }
  EXPECT_TRUE(prioritize_today_actions(state_, model()));
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_TRUE(rows().empty());
}

TEST_F(Ranking, UserRanksAreKeptApartFromTheModelsRanks) {
  reply(R"({"ranked":[{"id":"a","reason":"急ぎ"}]})");
  ASSERT_TRUE(prioritize_today_actions(state_, model()));
  ASSERT_TRUE(set_task_user_rank(state_, "a", 3));
  ASSERT_TRUE(set_task_user_rank(state_, "never-ranked", -2));
  EXPECT_EQ(rows(), (std::vector<std::string>{"a|0|急ぎ|3", "never-ranked|-|<null>|-2"}));
  auto ranks = get_task_user_ranks(state_);
  ASSERT_TRUE(ranks);
  EXPECT_EQ(ranks->size(), 2u);
  auto all = get_task_priorities(state_);
  ASSERT_TRUE(all);
  std::vector<std::string> shown;
  for (const TaskPriorityRow& row : *all) shown.push_back(compact_json(to_json(row)));
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{R"({"action_item_id":"a","ai_rank":0,"user_rank":3,"reason":"急ぎ"})",
                                             R"({"action_item_id":"never-ranked","ai_rank":null,"user_rank":-2,"reason":null})"}));
}

}  // namespace
}  // namespace quil::action_items
