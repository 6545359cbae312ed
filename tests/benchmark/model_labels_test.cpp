// Model-written labels against the Messages API stand-in: batches of 60,
// what each request carries, which reply elements count, and nothing
// written unless every batch answered.
#include <gtest/gtest.h>

#include "analysis_fixture.hpp"
#include "benchmark/model_labels.hpp"
#include "support/sql.hpp"

namespace quil::benchmark {
namespace {

using quil::testing::anthropic_error;
using quil::testing::anthropic_text_reply;
using quil::testing::FakeRequest;
using quil::testing::FakeResponse;
using json = nlohmann::json;

class ModelLabels : public fixture::AnalysisTest {
 protected:
  void store_events(int n) {
    std::vector<BenchmarkEvent> events;
    for (int i = 0; i < n; ++i) {
      events.push_back(fixture::timeline_event("frieren_s1", fmt::format("2024-03-{:02}", 1 + i % 28), EventLayer::Action,
                                               "A1", fmt::format("Event {}", i)));
    }
    store(events);
  }
  std::vector<std::string> labels() {
    db::Connection conn = open();
    return quil::testing::column(conn, "SELECT summary_short FROM benchmark_timeline_events ORDER BY id");
  }
  // The items a request sent: the JSON after the prompt's first line.
  static json items_of(const FakeRequest& request) {
    const std::string content = json::parse(request.body)["messages"][0]["content"];
    return json::parse(content.substr(content.find('\n') + 1));
  }
  std::expected<size_t, CommandError> run(std::optional<std::string> ip = std::nullopt) {
    return generate_event_summaries(db_path(), ip, keys());
  }
};

TEST_F(ModelLabels, SixtyOneEventsGoInTwoRequestsAndEveryLabelIsSaved) {
  store_events(61);
  // Each reply labels every id it was sent, fenced as models like to.
  model_.on("POST", "/v1/messages", [](const FakeRequest& request) {
    json summaries = json::array();
    for (const json& item : items_of(request)) summaries.push_back({{"id", item["id"]}, {"summary", "L" + item["title"].get<std::string>()}});
    return FakeResponse{.body = anthropic_text_reply("```json\n" + json{{"summaries", summaries}}.dump() + "\n```")};
  });
  auto saved = run("frieren_s1");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, 61u);
  const auto sent = model_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(items_of(sent[0]).size(), 60u);
  EXPECT_EQ(items_of(sent[1]).size(), 1u);
  const json first = json::parse(sent[1].body);
  EXPECT_EQ(first["max_tokens"], 2048);
  EXPECT_EQ(first["system"], std::string(kLabelSystemPrompt));
  EXPECT_TRUE(first["messages"][0]["content"].get<std::string>().starts_with(
      "以下の 1 件のイベントについて短縮ラベルを生成してください:\n[{\"event_type\":\"pv_publish\",\"id\":"));
  const auto stored = labels();
  EXPECT_EQ(std::count_if(stored.begin(), stored.end(), [](const std::string& l) { return l.starts_with("LEvent "); }), 61);
}

TEST_F(ModelLabels, OnlyIdsOfTheBatchWithAnIntegerIdAndATextLabelAreKept) {
  store_events(2);  // ids 1 and 2
  answer(R"({"summaries":[{"id":1,"summary":"一"},{"id":2,"summary":"二"},{"id":2,"summary":"二の後"},)"
         R"({"id":"1","summary":"文字列"},{"id":1.5,"summary":"小数"},{"id":1,"summary":7},)"
         R"({"id":3,"summary":"外"},{"id":-1,"summary":"負"}]})");
  auto saved = run();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, 2u);
  EXPECT_EQ(labels(), (std::vector<std::string>{"一", "二の後"}));
}

TEST_F(ModelLabels, RepliesThatAddNothingAndRepliesThatFail) {
  store_events(2);
  answer(R"({"summaries":{"id":1}})");
  EXPECT_EQ(run().value_or(99), 0u);
  answer(R"({"summaries":[{"id":1,"summary":"一"}]} 以上です)");
  auto prose = run();
  ASSERT_FALSE(prose);
  EXPECT_TRUE(prose.error().text().starts_with("generate_event_summaries: JSON parse failed: ")) << prose.error();
  EXPECT_EQ(labels(), (std::vector<std::string>{"<null>", "<null>"}));
}

TEST_F(ModelLabels, AFailedLaterBatchDiscardsTheEarlierLabels) {
  store_events(150);
  int calls = 0;
  model_.on("POST", "/v1/messages", [&calls](const FakeRequest& request) {
    if (++calls == 2) return FakeResponse{.status = 500, .body = anthropic_error("Overloaded")};
    json summaries = json::array();
    for (const json& item : items_of(request)) summaries.push_back({{"id", item["id"]}, {"summary", "x"}});
    return FakeResponse{.body = anthropic_text_reply(json{{"summaries", summaries}}.dump())};
  });
  auto saved = run();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "generate_event_summaries: Anthropic API error: Overloaded");
  EXPECT_EQ(model_calls(), 2u);
  const auto stored = labels();
  EXPECT_EQ(std::count(stored.begin(), stored.end(), "<null>"), 150);
}

TEST_F(ModelLabels, NoEventsNeedNoKeyAndNoRequest) {
  ASSERT_TRUE(keys().delete_key("anthropic_api_key"));
  EXPECT_EQ(run("nobody_s1").value_or(99), 0u);
  EXPECT_EQ(model_calls(), 0u);
  store_events(1);
  EXPECT_EQ(fixture::error_or(run()), "Anthropic の API キーが設定されていません。設定 > API キー で登録してください。");
}

}  // namespace
}  // namespace quil::benchmark
