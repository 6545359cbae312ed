// The marketing pack's drafting and research actions over a real store, a
// loopback model and, where they use one, a vertical standing in for the
// outside sources.
#include <gtest/gtest.h>

#include "knowledge/kb.hpp"
#include "packs/catalogue.hpp"
#include "packs/pack_fixture.hpp"
#include "sentinel/store.hpp"
#include "support/sql.hpp"

namespace quil::packs::test {
namespace {

using nlohmann::json;

// A vertical whose gathering answers what the test sets, or fails.
class StandInVertical final : public verticals::Vertical {
 public:
  std::string_view name() const override { return "anime-ip"; }
  std::string_view version() const override { return "test"; }
  const verticals::IndustryDictionary& dictionary() const override { return dictionary_; }
  std::vector<std::string> data_sources() const override { return {"anilist", "reddit"}; }
  std::expected<std::vector<signals::ExternalSignal>, signals::VerticalError> external_signals(
      std::string_view) const override {
    ++calls;
    if (fails) return std::unexpected(signals::VerticalError{signals::VerticalError::Kind::Network, "unreachable"});
    return signals;
  }
  std::vector<signals::ExternalSignal> signals;
  bool fails = false;
  mutable int calls = 0;

 private:
  verticals::IndustryDictionary dictionary_{"anime-ip", {}};
};

signals::ExternalSignal outside(std::string source, json value, std::optional<std::string> url = std::nullopt) {
  return signals::ExternalSignal{std::move(source), "Frieren", std::move(value), "2026-01-01T00:00:00+00:00", std::move(url),
                                 std::nullopt};
}

class MarketingActions : public PackFixture {
 protected:
  PackOutcome run(const std::string& action, json params) { return run(action, std::move(params), context()); }
  PackOutcome run(const std::string& action, json params, const PackContext& c) {
    return make_marketing_pack()->execute(c, PackAction{action, std::move(params)});
  }
  PackContext with_vertical(std::shared_ptr<StandInVertical> vertical) {
    PackContext c = context();
    c.verticals["anime-ip"] = std::move(vertical);
    return c;
  }
  void add_document(const std::string& name, const std::string& text) {
    auto added = knowledge::KnowledgeBase(dir_.path()).upload_document(name, text);
    ASSERT_TRUE(added) << added.error();
  }
  void add_stored_signals(const std::string& topic, int count, const std::string& captured_at,
                          std::optional<std::string> body = std::nullopt) {
    auto writer = sentinel::SignalBatchWriter::open(db_path().string(), {"u1", std::nullopt, "anime-ip", topic, captured_at},
                                                    "prepare");
    ASSERT_TRUE(writer) << writer.error().message();
    std::vector<sentinel::NewSignal> rows;
    for (int i = 0; i < count; ++i) {
      rows.push_back({std::nullopt, "reddit-post", "post " + std::to_string(i), body,
                      "https://reddit.example/" + std::to_string(i) + "/" + captured_at, std::nullopt});
    }
    auto written = writer->write_page(rows, "insert");
    ASSERT_TRUE(written) << written.error().message();
  }
  std::vector<std::string> replies_;  // answered in turn, under mutex_
};

// ---- generate_blog_post ----------------------------------------------------------

TEST_F(MarketingActions, TheBlogDraftIsGroundedInTheEntriesThatHoldTheTopicAsAPhrase) {
  add_document("夏キャンペーン企画.txt", "夏のキャンペーンでは SNS 広告を中心にする。" + std::string(600, 'x'));
  add_document("別件.txt", "キャンペーンの夏、ではない話。");
  set_reply("  # 夏のキャンペーン振り返り  \n\n本文");
  auto draft = run("generate_blog_post", json{{"topic", "夏のキャンペーン"}});
  ASSERT_TRUE(draft) << draft.error().message();
  EXPECT_EQ(draft->data, (json{{"markdown", "  # 夏のキャンペーン振り返り  \n\n本文"},
                               {"related_meeting_titles", {"夏キャンペーン企画.txt"}},
                               {"title_suggestion", "夏のキャンペーン振り返り"}}));
  EXPECT_EQ(draft->estimated_cost_jpy, 1.7);
  EXPECT_EQ(draft->used_tier, "Standard");
  EXPECT_EQ(draft->used_model, "gemini-2.5-flash");
  const std::string user = user_text(model_requests().at(0));
  EXPECT_NE(user.find("## トーン\nprofessional\n"), std::string::npos);
  EXPECT_NE(user.find("[夏キャンペーン企画.txt] 夏のキャンペーンでは"), std::string::npos);
  EXPECT_NE(user.find(std::string(376, 'x')), std::string::npos);  // 400 characters of the entry
  EXPECT_EQ(user.find(std::string(377, 'x')), std::string::npos);
  EXPECT_NE(user.find("_START_"), std::string::npos);  // entries are fenced
  EXPECT_TRUE(user.ends_with("上記を元に Markdown blog Draft を生成してください。"));
}

TEST_F(MarketingActions, ABlogTopicIsNeverReadAsAnIndexExpression) {
  add_document("plan.txt", "the launch plan for autumn");
  // "autumn launch" holds words of the entry, but not as the phrase.
  for (const char* topic : {"autumn launch", "launch\" OR \"autumn", "NEAR(launch plan)", "launch*", "\"", "plan AND"}) {
    auto draft = run("generate_blog_post", json::array({topic, ""}));
    ASSERT_TRUE(draft) << topic << ": " << draft.error().message();
    EXPECT_EQ(draft->data["related_meeting_titles"], json::array()) << topic;
    EXPECT_EQ(draft->data["title_suggestion"], topic);
  }
  const std::string user = user_text(model_requests().back());
  EXPECT_NE(user.find("## トーン\n\n"), std::string::npos);
  EXPECT_NE(user.find("## 関連会議抜粋\n(関連会議なし)\n"), std::string::npos);
  auto phrase = run("generate_blog_post", json{{"topic", "launch plan"}});
  ASSERT_TRUE(phrase);
  EXPECT_EQ(phrase->data["related_meeting_titles"], json::array({"plan.txt"}));
}

TEST_F(MarketingActions, TheTitleIsTheFirstLevelOneHeading) {
  struct Case {
    const char* reply;
    const char* title;
  } cases[] = {
      {"# 見出し\n本文", "見出し"},
      {"前文\n   #    字下げ見出し   \r\n", "字下げ見出し"},
      {"## 二段目\n#くっつき\n# 本物", "本物"},
      {"# \n# 次", ""},
      {"見出しなし", "トピック"},
      {"```markdown\n# 囲み\n```", "囲み"},
  };
  for (const Case& c : cases) {
    set_reply(c.reply);
    auto draft = run("generate_blog_post", json{{"topic", "トピック"}});
    ASSERT_TRUE(draft) << draft.error().message();
    EXPECT_EQ(draft->data["title_suggestion"], c.title) << c.reply;
    EXPECT_EQ(draft->data["markdown"], c.reply);
  }
}

TEST_F(MarketingActions, EachActionRefusesParametersInItsOwnWords) {
  struct Case {
    const char* action;
    json params;
    const char* error;
  } cases[] = {
      {"generate_blog_post", json("topic"), "invalid params: expected {topic, tone?}: invalid type: string"},
      {"generate_blog_post", json{{"tone", "x"}}, "invalid params: expected {topic, tone?}: missing field `topic`"},
      {"detect_trends", json(5), "invalid params: expected {topic, vertical?}: invalid type: integer `5`"},
      {"extract_campaign_insights", json::array(), "invalid params: expected {meeting_id}: invalid length 0"},
      {"brand_risk_sentinel", json{{"topic", "x"}, {"lookback_days", 1.5}},
       "invalid params: expected {topic, lookback_days?}: invalid type: floating point `1.5`, expected i64"},
      {"brand_risk_sentinel", json::array({"x", 3, 4}), "invalid params: expected {topic, lookback_days?}: "},
  };
  for (const Case& c : cases) {
    auto outcome = run(c.action, c.params);
    ASSERT_FALSE(outcome) << c.action;
    EXPECT_TRUE(outcome.error().message().starts_with(c.error)) << outcome.error().message();
  }
  EXPECT_TRUE(model_requests().empty());
}

TEST_F(MarketingActions, WithoutAModelTheStandardActionsSayNoProviderAfterTheirEvidence) {
  PackContext none = context();
  none.llm = std::make_shared<const llm::LlmRegistry>();
  add_meeting("m1", "会議", "2026-01-01T00:00:00+00:00", "要約");
  for (const auto& [action, params] : std::vector<std::pair<std::string, json>>{
           {"generate_blog_post", json{{"topic", "x"}}},
           {"detect_trends", json{{"topic", "x"}}},
           {"extract_campaign_insights", json{{"meeting_id", "m1"}}}}) {
    auto outcome = run(action, params, none);
    ASSERT_FALSE(outcome) << action;
    EXPECT_EQ(outcome.error().message(), "llm: no LLM provider") << action;
  }
  add_stored_signals("Frieren", 1, hours_ago(1));
  auto gold = run("brand_risk_sentinel", json{{"topic", "Frieren"}}, none);
  ASSERT_FALSE(gold);
  EXPECT_EQ(gold.error().message(), "connector missing: no Gold tier LLM");
}

// ---- detect_trends ------------------------------------------------------------------

TEST_F(MarketingActions, TrendsUseTheVerticalOnlyWhenTheCallAskedForIt) {
  auto vertical = std::make_shared<StandInVertical>();
  vertical->signals = {outside("anilist", json{{"title", "Frieren"}, {"popularity", 5}}),
                       outside("reddit", json{{"title", "thread"}}, "https://reddit.example/t"),
                       outside("news-en", json{{"title", "news"}})};
  set_reply("```\n## 洞察\n```");
  struct Case {
    json params;
    bool in_context;
    bool fails;
    int count;
    json used;
    const char* placeholder;
  } cases[] = {
      {json{{"topic", "Frieren"}}, true, false, 0, nullptr, "(指定された Vertical なし — 業界特化データなし)"},
      {json{{"topic", "Frieren"}, {"vertical", "anime-ip"}}, false, false, 0, nullptr, "(指定された Vertical なし — 業界特化データなし)"},
      {json{{"topic", "Frieren"}, {"vertical", "Anime-IP"}}, true, false, 0, nullptr, "(指定された Vertical なし — 業界特化データなし)"},
      {json::array({"Frieren", "anime-ip"}), true, true, 0, "anime-ip", "(外部シグナル取得失敗)"},
      {json{{"topic", "Frieren"}, {"vertical", "anime-ip"}}, true, false, 3, "anime-ip", "\"source\": \"reddit\""},
  };
  for (const Case& c : cases) {
    vertical->fails = c.fails;
    auto trend = run("detect_trends", c.params, c.in_context ? with_vertical(vertical) : context());
    ASSERT_TRUE(trend) << trend.error().message();
    EXPECT_EQ(trend->data["signal_count"], c.count) << c.params;
    EXPECT_EQ(trend->data["vertical_used"], c.used) << c.params;
    EXPECT_EQ(trend->data["sources"], c.used.is_null() ? json::array() : json::array({"anilist", "reddit"}));
    EXPECT_EQ(trend->data["markdown"], "```\n## 洞察\n```");
    EXPECT_EQ(trend->data["topic"], "Frieren");
    const std::string user = user_text(model_requests().back());
    EXPECT_NE(user.find(fmt::format("## 外部シグナル({}件)\n", c.count)), std::string::npos) << user;
    EXPECT_NE(user.find(c.placeholder), std::string::npos) << user;
  }
  const std::string last = user_text(model_requests().back());
  EXPECT_NE(last.find("  {\n    \"source\": \"anilist\""), std::string::npos) << last;
  EXPECT_NE(last.find("\"language\": null"), std::string::npos);
  EXPECT_NE(last.find("_START_"), std::string::npos);  // outside text comes fenced
  EXPECT_EQ(vertical->calls, 2);
}

// ---- extract_campaign_insights ---------------------------------------------------------

TEST_F(MarketingActions, CampaignInsightsComeFromTheNewestNotesOfTheMeeting) {
  add_meeting("m1", "販促会議", "2026-01-01T00:00:00+00:00", "Z 世代向けに TikTok で展開する。");
  set_reply("```json\n[{\"category\":\"CHANNEL\",\"summary\":\"TikTok\",\"quote\":\"TikTok で展開\","
            "\"recommended_next\":\"動画制作\",\"extra\":1},[\"OTHER\",\"s\",\"q\",\"n\"]]\n```");
  auto insights = run("extract_campaign_insights", json{{"meeting_id", "m1"}});
  ASSERT_TRUE(insights) << insights.error().message();
  EXPECT_EQ(insights->data, json::parse(R"([{"category":"CHANNEL","quote":"TikTok で展開","recommended_next":"動画制作","summary":"TikTok"},
                                             {"category":"OTHER","quote":"q","recommended_next":"n","summary":"s"}])"));
  EXPECT_EQ(insights->estimated_cost_jpy, 1.0);
  const std::string user = user_text(model_requests().at(0));
  EXPECT_NE(user.find("Z 世代向けに TikTok で展開する。"), std::string::npos);
  EXPECT_NE(user.find("## 決定事項\n"), std::string::npos);
  EXPECT_TRUE(user.ends_with("上記から Campaign Insight を抽出。"));

  set_reply("[]");
  auto none = run("extract_campaign_insights", json::array({"m1"}));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->data, json::array());
}

TEST_F(MarketingActions, CampaignInsightsFailWithoutNotesOrWithAnUnreadableReply) {
  add_meeting("m1", "販促会議", "2026-01-01T00:00:00+00:00", "要約");
  auto missing = run("extract_campaign_insights", json{{"meeting_id", "nope"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "storage: query notes: Query returned no rows");
  testing::exec(conn_, "UPDATE notes SET summary = NULL WHERE meeting_id = 'm1'");
  auto null_summary = run("extract_campaign_insights", json{{"meeting_id", "m1"}});
  ASSERT_FALSE(null_summary);
  EXPECT_EQ(null_summary.error().message(), "storage: no notes for meeting m1");
  EXPECT_TRUE(model_requests().empty());

  add_meeting("m2", "別会議", "2026-01-02T00:00:00+00:00", "要約2");
  // An unreadable reply is a failure, so the runner never keeps "no
  // insights" as the meeting's answer.
  for (const char* reply : {"[{\"category\":\"A\",\"summary\":\"s\",\"recommended_next\":\"n\"}]",
                            "{\"category\":\"A\",\"summary\":\"s\",\"quote\":\"q\",\"recommended_next\":\"n\"}",
                            "洞察はありません。"}) {
    set_reply(reply);
    auto unreadable = run("extract_campaign_insights", json{{"meeting_id", "m2"}});
    ASSERT_FALSE(unreadable) << reply;
    EXPECT_TRUE(unreadable.error().message().starts_with("storage: LLM JSON parse failed: ")) << unreadable.error().message();
  }
}

// ---- brand_risk_sentinel --------------------------------------------------------------

constexpr const char* kRiskReply = R"({"negative_count":2,"themes":[{"label":"翻訳遅延","mention_count":2,"severity":"critical","sample_quote":"遅い"}],
"representative_negatives":["遅い"],"opportunity_loss_estimate_lower":1000,"opportunity_loss_estimate_upper":500,
"opportunity_loss_assumptions":"仮定","recommended_actions":["翻訳改善"],"markdown":"# ブランドリスク分析: Frieren","total_signals":99})";

TEST_F(MarketingActions, BrandRiskWeighsOutsideAndStoredSignalsAndComputesItsOwnFigures) {
  auto vertical = std::make_shared<StandInVertical>();
  vertical->signals = {outside("reddit", json{{"title", "t1"}, {"selftext", "self"}, {"summary", "sum"}}),
                       outside("news-en", json{{"title", 5}, {"body", nullptr}, {"summary", "sum"}}, "https://news.example/1")};
  add_stored_signals("Frieren", 2, hours_ago(2), std::string(2000, 'b'));
  add_stored_signals("Frieren", 1, hours_ago(24 * 30));  // outside the 14 days
  add_stored_signals("Other", 1, hours_ago(1));
  set_reply(kRiskReply);
  auto report = run("brand_risk_sentinel", json{{"topic", "Frieren"}}, with_vertical(vertical));
  ASSERT_TRUE(report) << report.error().message();
  const json& d = report->data;
  EXPECT_EQ(d["topic"], "Frieren");
  EXPECT_EQ(d["period_days"], 14);
  EXPECT_EQ(d["total_signals"], 4);
  EXPECT_EQ(d["negative_count"], 2);
  EXPECT_DOUBLE_EQ(d["negative_ratio"].get<double>(), 0.5);
  EXPECT_EQ(d["themes"][0]["sample_url"], nullptr);
  EXPECT_EQ(d["themes"][0]["severity"], "critical");
  EXPECT_EQ(d["opportunity_loss"], (json{{"assumptions", "仮定"}, {"estimated_lower_jpy", 1000}, {"estimated_upper_jpy", 500}}));
  EXPECT_EQ(report->estimated_cost_jpy, 35.0);
  EXPECT_EQ(report->used_tier, "Gold");

  const std::string user = user_text(model_requests().at(0));
  EXPECT_TRUE(user.find("topic: Frieren\nperiod_days: 14\ntotal_signals: 4\n\nsignals JSON:\n") != std::string::npos) << user;
  EXPECT_NE(user.find(R"([{"body":"self","source":"reddit","title":"t1","url":null},{"body":"","source":"news-en","title":"","url":"https://news.example/1"},)"),
            std::string::npos)
      << user;
  EXPECT_NE(user.find("\"body\":\"" + std::string(500, 'b') + "\""), std::string::npos);
  EXPECT_EQ(user.find(std::string(501, 'b')), std::string::npos);
  EXPECT_EQ(system_text(model_requests().at(0)).size(), 1630u);
}

TEST_F(MarketingActions, BrandRiskAsksOnceMoreAfterAnUnreadableReplyAndThenFails) {
  add_stored_signals("Frieren", 3, hours_ago(1));
  PackFixture::gemini_.on("POST", kGeminiPath, [this](const testing::FakeRequest&) {
    std::lock_guard lock(mutex_);
    const std::string reply = replies_.empty() ? std::string(kRiskReply) : replies_.front();
    if (!replies_.empty()) replies_.erase(replies_.begin());
    return testing::FakeResponse{.body = testing::gemini_reply(json::array({{{"text", reply}}}))};
  });
  replies_ = {R"({"negative_count":1,"negative_count":2})"};
  auto second = run("brand_risk_sentinel", json::array({"Frieren", 30}));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(model_requests().size(), 2u);
  EXPECT_EQ(second->data["period_days"], 30);
  EXPECT_EQ(user_text(model_requests()[0]), user_text(model_requests()[1]));

  replies_ = {"{\"negative_count\":1} and more", R"({"negative_count":2,"opportunity_loss_estimate_lower":1500000.5})"};
  auto failed = run("brand_risk_sentinel", json{{"topic", "Frieren"}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("storage: LLM JSON parse failed: ")) << failed.error().message();
  EXPECT_EQ(model_requests().size(), 4u);
}

TEST_F(MarketingActions, BrandRiskWithoutAnySignalSaysSoAndAskNoModel) {
  add_stored_signals("Frieren", 1, hours_ago(1));
  auto none = run("brand_risk_sentinel", json{{"topic", "Frieren"}, {"lookback_days", 0}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "invalid params: 'Frieren' に対する sentinel_signals が過去 0 日間でゼロ。先に sentinel watch 登録 + run を実行");
  EXPECT_TRUE(model_requests().empty());

  // A store that cannot be read is an error, never "no signals".
  PackContext nowhere = context();
  nowhere.db_path = dir_.path() / "gone" / "quil.db";
  auto unreadable = run("brand_risk_sentinel", json{{"topic", "Frieren"}}, nowhere);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with("storage: sentinel_signals: open: ")) << unreadable.error().message();
}

}  // namespace
}  // namespace quil::packs::test
