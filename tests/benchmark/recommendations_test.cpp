// Recommendations for a target title: the bounded digest, the strict
// reading and validation of what the model answers (against the Messages
// API stand-in), and the day-long cache in front of it.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <ctime>

#include "analysis_fixture.hpp"
#include "benchmark/recommendations.hpp"
#include "support/log_capture.hpp"
#include "support/sql.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace quil::benchmark {
namespace {

using quil::testing::anthropic_error;
using quil::testing::anthropic_reply;
using quil::testing::FakeResponse;
using json = nlohmann::json;

json evidence_json(const std::string& url = "https://src.example/PV1") {
  return {{"ip_id", "frieren_s1"},
          {"action_title", "PV1"},
          {"related_metrics", json::array({{{"title", "Views"}, {"value", "120000"}}})},
          {"source_url", url}};
}

json recommendation_json(int rank, json evidence = json::array({evidence_json(), evidence_json()})) {
  return {{"rank", rank},
          {"priority", "★★★"},
          {"action", "Anime Expo パネル開催"},
          {"rationale_summary", "PV 公開の 2 週後に視聴数が伸びた。"},
          {"evidence", std::move(evidence)},
          {"expected_impact", {{"metric", "views +20%"}, {"benchmark_value", "120000"}, {"benchmark_source", "frieren_s1 PV1"}}},
          {"timing", "放送 6ヶ月前"}};
}

json analysis_json(size_t recommendations = 5) {
  json list = json::array();
  for (size_t i = 0; i < recommendations; ++i) list.push_back(recommendation_json(static_cast<int>(i + 1)));
  return {{"target_ip", "kaze_s1"}, {"generated_at", "2020-01-01T00:00:00Z"}, {"recommendations", list}};
}

BenchmarkPattern pattern_of(std::string layer, std::optional<double> value, int64_t days, std::string title) {
  BenchmarkPattern p;
  p.ip_id = "frieren_s1";
  p.action_title = "PV1";
  p.linked_layer = std::move(layer);
  p.linked_metric_value = value;
  p.days_after = days;
  p.linked_title = std::move(title);
  return p;
}

TEST(AnalysisDigest, KeepsTheLargestEightyMetricsThenTheQuickestHundredTwentyReactions) {
  std::vector<BenchmarkPattern> patterns;
  for (int i = 0; i < 150; ++i) patterns.push_back(pattern_of("reaction", std::nullopt, 150 - i, fmt::format("r{}", i)));
  for (int i = 0; i < 97; ++i) patterns.push_back(pattern_of("metric", i, 1, fmt::format("m{}", i)));
  patterns.push_back(pattern_of("metric", -5, 1, "negative"));
  patterns.push_back(pattern_of("metric", std::nullopt, 1, "absent-a"));
  patterns.push_back(pattern_of("metric", std::nullopt, 1, "absent-b"));
  patterns.push_back(pattern_of("Metric", 1e9, 1, "capitalised"));
  const std::vector<json> digest = compact_patterns(patterns);
  ASSERT_EQ(digest.size(), 200u);
  EXPECT_EQ(digest[0]["linked"], "m96");
  EXPECT_EQ(digest[79]["linked"], "m17");
  EXPECT_EQ(digest[80]["linked"], "r149");  // days_after 1
  EXPECT_EQ(digest[199]["linked"], "r30");
  EXPECT_EQ(digest[0].dump(),
            R"({"action":"PV1","action_code":"","action_date":"","action_type":"","action_url":"","days_after":1,)"
            R"("ip":"frieren_s1","linked":"m96","linked_change":null,"linked_date":"","linked_layer":"metric",)"
            R"("linked_type":"","linked_url":"","linked_value":96.0})");

  // Absent values rank as 0: below positive ones, above negative ones, ties in order.
  std::vector<BenchmarkPattern> few = {pattern_of("metric", -5, 1, "neg"), pattern_of("metric", std::nullopt, 1, "a"),
                                       pattern_of("metric", 0, 1, "zero"), pattern_of("metric", std::nullopt, 1, "b"),
                                       pattern_of("metric", 3, 1, "pos"), pattern_of("reaction", std::nullopt, 0, "r")};
  std::vector<std::string> order;
  for (const json& entry : compact_patterns(few)) order.push_back(entry["linked"]);
  EXPECT_EQ(order, (std::vector<std::string>{"pos", "a", "zero", "b", "neg", "r"}));

  const std::string prompt = build_user_prompt("kaze_s1", "北米未展開", few);
  EXPECT_TRUE(prompt.starts_with("ターゲット IP: kaze_s1\n\nターゲット現状:\n北米未展開\n\n"
                                 "ベンチマーク 6 IP の因果パターン (action → metric/reaction, 全 6 件):\n[{\"action\":"))
      << prompt;
  EXPECT_TRUE(prompt.ends_with("generated_at は現在 UTC を ISO 8601 で記入。"));
  const std::string& system = analysis_system_prompt();
  EXPECT_EQ(std::count(system.begin(), system.end(), '\n'), 44);
  EXPECT_NE(system.find("(bocchi_the_rock_s1 / chainsaw_man_s1 / frieren_s1 / jujutsu_kaisen_s2 / oshi_no_ko_s1 / "
                        "spy_family_s1) の因果パターンデータのみ参照\n"),
            std::string::npos);
  EXPECT_NE(system.find("\n          \"ip_id\": \"bocchi_the_rock_s1\",\n"), std::string::npos);
}

TEST(AnalysisValidation, TheFirstFaultIsReported) {
  auto with = [](auto change) {
    json a = analysis_json(3);
    change(a);
    auto read = read_analysis(a.dump());
    EXPECT_TRUE(read) << read.error();
    return fixture::error_or(validate_analysis(read.value_or(BenchmarkAnalysis{})), "valid");
  };
  EXPECT_EQ(with([](json&) {}), "valid");
  EXPECT_EQ(with([](json& a) { a["recommendations"] = json::array(); }), "validate_analysis: recommendations is empty");
  EXPECT_EQ(with([](json& a) { a = analysis_json(11); }), "validate_analysis: too many recommendations (11)");
  EXPECT_EQ(with([](json& a) { a["recommendations"][1]["evidence"].erase(0); }),
            "validate_analysis: rec #2: evidence count < 2 (1)");
  EXPECT_EQ(with([](json& a) { a["recommendations"][0]["evidence"].push_back(evidence_json(" \t")); }),
            "validate_analysis: rec #1 evidence #3: source_url empty");
  EXPECT_EQ(with([](json& a) { a["recommendations"][2]["priority"] = ""; }), "validate_analysis: rec #3: priority empty");
  EXPECT_EQ(with([](json& a) { a["recommendations"][2]["priority"] = " "; }), "valid");
  EXPECT_EQ(with([](json& a) {
              a["recommendations"][0]["priority"] = "";
              a["recommendations"][0]["evidence"].erase(0);
            }),
            "validate_analysis: rec #1: evidence count < 2 (1)");
}

class Recommendations : public fixture::AnalysisTest {
 protected:
  void SetUp() override {
    fixture::AnalysisTest::SetUp();
    using fixture::timeline_event;
    store({timeline_event("frieren_s1", "2024-03-01", EventLayer::Action, "A1", "PV1"),
           timeline_event("frieren_s1", "2024-03-15", EventLayer::Metric, "A1", "Views", 120000)});
  }
  std::expected<BenchmarkAnalysis, CommandError> analyze(const std::string& status = "北米未展開", bool force = false) {
    return analyze_benchmark(db_path(), "kaze_s1", status, force, keys());
  }
};

TEST_F(Recommendations, WhatTheModelAnswersIsReadStrictly) {
  struct Case {
    const char* name;
    FakeResponse response;
    std::string error_start;  // "" for success
  };
  const std::string good = analysis_json().dump();
  const std::string twice = R"({"target_ip":"a","target_ip":"b","generated_at":"","recommendations":[]})";
  json numeric = analysis_json();
  numeric["recommendations"][0]["evidence"][0]["related_metrics"][0]["value"] = 120000;
  json wide_rank = analysis_json();
  wide_rank["recommendations"][0]["rank"] = 256;
  json extra = analysis_json();
  extra["note"] = "extra keys are passed over";
  const Case cases[] = {
      {"fenced", {.body = anthropic_reply(json::array({{{"type", "text"}, {"text", "```json\n" + good + "\n```"}}}))}, ""},
      {"extra keys", {.body = quil::testing::anthropic_text_reply(extra.dump())}, ""},
      {"prose", {.body = quil::testing::anthropic_text_reply("はい、こちらです:\n" + good)},
       "benchmark llm: BenchmarkAnalysis JSON parse failed: expected value at line 1 column 1\nraw text: はい、こちらです:\n{"},
      {"duplicate keys", {.body = quil::testing::anthropic_text_reply(twice)},
       "benchmark llm: BenchmarkAnalysis JSON parse failed: duplicate field `target_ip`"},
      {"a number for a value", {.body = quil::testing::anthropic_text_reply(numeric.dump())},
       "benchmark llm: BenchmarkAnalysis JSON parse failed: invalid type: integer `120000`, expected a string"},
      {"rank 256", {.body = quil::testing::anthropic_text_reply(wide_rank.dump())},
       "benchmark llm: BenchmarkAnalysis JSON parse failed: invalid value: integer `256`, expected u8"},
      {"missing content", {.body = R"({"id":"msg_01","type":"message"})"},
       "benchmark llm: response parse failed: missing field `content`"},
      {"429", {.status = 429, .body = anthropic_error("Rate limited")}, "benchmark llm: Anthropic API error: Rate limited"},
      {"502 HTML", {.status = 502, .body = "<html>Bad Gateway</html>", .content_type = "text/html"},
       "benchmark llm: Anthropic API error: HTTP 502 Bad Gateway"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model_.on("POST", "/v1/messages", c.response);
    auto analysis = analyze("state " + std::string(c.name), true);
    if (c.error_start.empty()) {
      ASSERT_TRUE(analysis) << analysis.error();
      EXPECT_EQ(analysis->recommendations.size(), 5u);
      EXPECT_TRUE(RE2::FullMatch(analysis->generated_at, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")) << analysis->generated_at;
      EXPECT_EQ(compact_json(to_json(*analysis)).find("extra keys"), std::string::npos);
    } else {
      ASSERT_FALSE(analysis);
      EXPECT_TRUE(analysis.error().text().starts_with(c.error_start)) << analysis.error();
    }
  }
  // The request: the system prompt, 4096 tokens, the digest of the one pair.
  const json sent = json::parse(model_.requests().at(0).body);
  EXPECT_EQ(sent["max_tokens"], 4096);
  EXPECT_EQ(sent["system"], analysis_system_prompt());
  EXPECT_NE(sent["messages"][0]["content"].get<std::string>().find("全 1 件"), std::string::npos);
  // A failed answer leaves nothing in the cache: only the two good ones are there.
  db::Connection conn = open();
  EXPECT_EQ(quil::testing::scalar(conn, "SELECT COUNT(*) FROM benchmark_analysis_cache"), "2");
}

TEST_F(Recommendations, AnUnreadableAnswerIsQuotedByItsFirstFiveHundredCharacters) {
  std::string prose;
  for (int i = 0; i < 600; ++i) prose += "推";  // three bytes each
  answer(prose);
  const std::string error = fixture::error_or(analyze());
  const std::string marker = "\nraw text: ";
  ASSERT_NE(error.find(marker), std::string::npos) << error;
  const std::string raw = error.substr(error.find(marker) + marker.size());
  EXPECT_TRUE(util::is_valid_utf8(raw));
  EXPECT_EQ(util::utf8_length(raw), 500u);
}

TEST_F(Recommendations, TheSameQuestionWithinADayIsAnsweredFromTheCache) {
  answer(analysis_json().dump());
  auto first = analyze();
  ASSERT_TRUE(first) << first.error();
  // A hit needs no key and calls no model; it returns the stored stamp.
  ASSERT_TRUE(keys().delete_key("anthropic_api_key"));
  auto again = analyze();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(model_calls(), 1u);
  EXPECT_EQ(compact_json(to_json(*again)), compact_json(to_json(*first)));
  // Another state is another question.
  EXPECT_EQ(fixture::error_or(analyze("北米展開済み")), "Anthropic の API キーが設定されていません。設定 > API キー で登録してください。");
  ASSERT_TRUE(keys().set_key("anthropic_api_key", "sk-test"));
  ASSERT_TRUE(analyze("北米展開済み"));
  EXPECT_EQ(model_calls(), 2u);
  // A forced refresh asks again and replaces the row.
  ASSERT_TRUE(analyze("北米未展開", true));
  EXPECT_EQ(model_calls(), 3u);
  db::Connection conn = open();
  EXPECT_EQ(quil::testing::scalar(conn, "SELECT COUNT(*) FROM benchmark_analysis_cache"), "2");
}

TEST_F(Recommendations, ACorruptCachedAnalysisIsAMissAndIsReplaced) {
  answer(analysis_json().dump());
  ASSERT_TRUE(analyze());
  {
    db::Connection conn = open();
    quil::testing::exec(conn, "UPDATE benchmark_analysis_cache SET analysis_json = '{\"target_ip\":1}'");
  }
  auto answered = analyze();
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(model_calls(), 2u);
  EXPECT_TRUE(analyze());
  EXPECT_EQ(model_calls(), 2u);  // the replaced row is served again
}

TEST_F(Recommendations, TheStampIsUniversalTimeWhateverTheMachinesZone) {
  answer(analysis_json().dump());
  env_.set("TZ", "JST-9");  // nine hours ahead, with no zone files needed
  tzset();
  auto analysis = analyze();
  env_.unset("TZ");
  tzset();
  ASSERT_TRUE(analysis) << analysis.error();
  auto stamp = util::parse_rfc3339(analysis->generated_at);
  ASSERT_TRUE(stamp) << analysis->generated_at;
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *stamp), std::chrono::minutes(5)) << analysis->generated_at;
}

TEST_F(Recommendations, AnAnswerTheCacheCannotKeepIsStillGiven) {
  answer(analysis_json().dump());
  {
    db::Connection conn = open();
    quil::testing::exec(conn,
                        "CREATE TRIGGER full BEFORE INSERT ON benchmark_analysis_cache"
                        " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  }
  auto first = analyze();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->recommendations.size(), 5u);
  // Nothing was kept, so the same question asks the model again.
  ASSERT_TRUE(analyze());
  EXPECT_EQ(model_calls(), 2u);
}

TEST_F(Recommendations, TheUsageOfEveryMessageThatCameBackIsLogged) {
  quil::testing::LogCapture log("quil::benchmark");
  model_.on("POST", "/v1/messages",
            FakeResponse{.body = anthropic_reply(json::array(), std::pair<uint64_t, uint64_t>{7, 8})});
  EXPECT_EQ(fixture::error_or(analyze()), "benchmark llm: no text in API response");
  EXPECT_TRUE(log.has("info benchmark analyze: cache miss (kaze_s1), calling Sonnet 4.6...")) << log.text();
  EXPECT_TRUE(log.has("info benchmark llm: usage input=7 output=8")) << log.text();
  model_.on("POST", "/v1/messages", FakeResponse{.status = 429, .body = anthropic_error("Rate limited")});
  ASSERT_FALSE(analyze());
  EXPECT_EQ(log.text().find("usage input=0"), std::string::npos) << "a refused request has no usage";
}

TEST_F(Recommendations, AnEmptyTimelineFailsBeforeTheKeyIsSought) {
  db::Connection conn = open();
  quil::testing::exec(conn, "DELETE FROM benchmark_timeline_events");
  ASSERT_TRUE(keys().delete_key("anthropic_api_key"));
  EXPECT_EQ(fixture::error_or(analyze()), "analyze_benchmark: no benchmark patterns found. Import CSV first.");
  EXPECT_EQ(model_calls(), 0u);
}

}  // namespace
}  // namespace quil::benchmark
