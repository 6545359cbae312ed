// The real program end to end, through its bridge, against a stand-in of
// the Messages API: a timeline imported, labelled by rules and by the
// model, its pairs listed, and recommendations asked for twice, the second
// time answered from the cache.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>

#include "benchmark_fixture.hpp"
#include "support/fake_http_server.hpp"
#include "support/eventually.hpp"
#include "support/fake_llm_services.hpp"
#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"

namespace quil::benchmark {
namespace {

using quil::testing::FakeRequest;
using quil::testing::FakeResponse;
using quil::testing::HeadlessApp;
using json = nlohmann::json;

// The stand-in answers label requests with a label per item it was sent,
// and anything else with one analysis.
FakeResponse analysis_program_model(const FakeRequest& request) {
  const json body = json::parse(request.body);
  const std::string content = body["messages"][0]["content"];
  if (body["max_tokens"] == 2048) {
    json summaries = json::array();
    for (const json& item : json::parse(content.substr(content.find('\n') + 1))) {
      summaries.push_back({{"id", item["id"]}, {"summary", "AI " + item["title"].get<std::string>()}});
    }
    summaries.push_back({{"id", 9999}, {"summary", "not in the batch"}});
    return {.body = quil::testing::anthropic_text_reply(json{{"summaries", summaries}}.dump())};
  }
  const json evidence = {{"ip_id", "frieren_s1"},
                         {"action_title", "PV 第2弾"},
                         {"related_metrics", json::array({{{"title", "PV views"}, {"value", "120000"}}})},
                         {"source_url", "https://a.example/1"}};
  const json rec = {{"rank", 1},
                    {"priority", "★★★"},
                    {"action", "PV 第2弾を放送 2 週前に公開"},
                    {"rationale_summary", "公開 14 日後に視聴数が伸びた。"},
                    {"evidence", {evidence, evidence}},
                    {"expected_impact", {{"metric", "views"}, {"benchmark_value", "120000"}, {"benchmark_source", "frieren_s1"}}},
                    {"timing", "放送 2 週前"}};
  const json analysis = {{"target_ip", "kaze_s1"}, {"generated_at", "x"}, {"recommendations", {rec}}};
  return {.body = quil::testing::anthropic_reply(json::array({{{"type", "text"}, {"text", "```json\n" + analysis.dump() + "\n```"}}}),
                                                 std::pair<uint64_t, uint64_t>{900, 300})};
}

class AnalysisInTheProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    model_.on("POST", "/v1/messages", analysis_program_model);
    auto app = HeadlessApp::start(
        quil::testing::quil_binary(), {"--headless"},
        {"HOME=" + home_.path().string(), "XDG_DATA_HOME=" + (home_.path() / "data").string(),
         "XDG_CONFIG_HOME=" + (home_.path() / "config").string(), "XDG_RUNTIME_DIR=" + home_.path().string(),
         // The open dialog answers with the timeline file the test writes.
         "QUIL_HEADLESS_OPEN_PATHS=" + (home_.path() / "timeline.csv").string(),
         "ANTHROPIC_API_KEY=test-key", "QUIL_ANTHROPIC_BASE_URL=" + model_.url()});
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
    auto url = app_->wait_for_url(std::chrono::seconds(60));
    ASSERT_TRUE(url) << app_->output();
    url_ = *url;
  }
  void TearDown() override {
    if (app_) app_->stop(SIGTERM);
  }
  json call(const std::string& cmd, const json& args = json::object()) {
    auto reply = quil::testing::invoke_bridge(url_, cmd, args);
    EXPECT_TRUE(reply.has_value()) << cmd << ": " << (reply ? "" : reply.error());
    if (!reply) return nullptr;
    EXPECT_TRUE((*reply)["ok"].get<bool>()) << cmd << ": " << reply->dump();
    return (*reply)["value"];
  }

  quil::testing::TempDir home_;
  quil::testing::FakeHttpServer model_;
  std::unique_ptr<HeadlessApp> app_;
  std::string url_;
};

TEST_F(AnalysisInTheProgram, ImportLabelAndAskTwiceTheSecondTimeFromTheCache) {
  const auto csv = home_.path() / "timeline.csv";
  std::ofstream(csv, std::ios::binary)
      << fixture::kCsvHeader
      << "2024-03-01,frieren_s1,pv_publish,action,PV 第2弾,d,US,en,https://a.example/1,1,,,,A1\n"
      << "2024-03-15,frieren_s1,views,metric,PV views,d,US,en,https://a.example/2,0,views,120000,+20%,A1\n"
      << "2024-03-16,frieren_s1,fan_reddit_post,reaction,Thread,d,US,en,https://a.example/3,0,,,,A1\n";
  ASSERT_EQ(call("plugin:dialog|open", {{"options", nlohmann::json::object()}}), csv.string());
  EXPECT_EQ(call("import_benchmark_csv", {{"csvPath", csv.string()}})["inserted"], 3);

  const json patterns = call("extract_benchmark_patterns");
  ASSERT_EQ(patterns.size(), 2u);
  EXPECT_EQ(patterns[0]["days_after"], 14);
  EXPECT_EQ(patterns[1]["linked_layer"], "reaction");
  EXPECT_EQ(call("extract_benchmark_patterns", {{"targetIps", json::array()}}), json::array());

  EXPECT_EQ(call("generate_summaries_rule", {{"ipId", "frieren_s1"}}), 3);
  EXPECT_EQ(call("list_benchmark_events", {{"layer", "action"}})[0]["summary_short"], "PV 第2弾");
  // The model's label for an id it was not sent is not saved.
  EXPECT_EQ(call("generate_summaries_llm"), 3);
  const json events = call("list_benchmark_events");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["summary_short"], "AI PV 第2弾");
  EXPECT_EQ(events[2]["summary_short"], "AI Thread");

  const json args = {{"targetIp", "kaze_s1"}, {"targetStatus", "北米未展開、配信のみ"}};
  const json first = call("analyze_benchmark", args);
  ASSERT_EQ(first["recommendations"].size(), 1u);
  EXPECT_EQ(first["recommendations"][0]["evidence"][0]["source_url"], "https://a.example/1");
  const size_t asked = model_.requests().size();
  const json second = call("analyze_benchmark", args);
  EXPECT_EQ(second, first);
  EXPECT_EQ(model_.requests().size(), asked) << "the second answer came from the model, not the cache";
  // The log lines come through the program's output, which may trail its answer.
  for (const char* line : {"benchmark analyze: cache hit (kaze_s1)", "benchmark llm: usage input=900 output=300"}) {
    EXPECT_TRUE(quil::testing::eventually([&] { return app_->output().find(line) != std::string::npos; })) << line;
  }

  // Forced, the model is asked again.
  call("analyze_benchmark", {{"targetIp", "kaze_s1"}, {"targetStatus", "北米未展開、配信のみ"}, {"forceRefresh", true}});
  EXPECT_EQ(model_.requests().size(), asked + 1);
}

}  // namespace
}  // namespace quil::benchmark
