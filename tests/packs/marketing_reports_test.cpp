// The marketing pack's report actions run as the pages run them: a real
// store with Sentinel watches and signals, the loopback Gemini as the Gold
// model, and a fixed stand-in for the anime vertical's sources.
#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "packs/catalogue.hpp"
#include "packs/marketing/benchmark_library.hpp"
#include "packs/marketing/fandom_ecosystem.hpp"
#include "packs/marketing/figures.hpp"
#include "packs/marketing/overseas_sentiment.hpp"
#include "packs/marketing/time_series_correlation.hpp"
#include "packs/marketing/weekly_pulse.hpp"
#include "packs/pack_fixture.hpp"
#include "sentinel/store.hpp"
#include "support/scoped_env.hpp"
#include "util/utf8.hpp"

namespace quil::packs::test {
namespace {

using nlohmann::json;
namespace mk = marketing;

constexpr const char* kProPath = "/v1beta/models/gemini-2.5-pro:generateContent";

// The vertical's gathering, answered from a list the test sets.
class ListedVertical final : public verticals::Vertical {
 public:
  explicit ListedVertical(std::vector<signals::ExternalSignal> signals) : signals_(std::move(signals)) {}
  std::string_view name() const override { return "anime-ip"; }
  std::string_view version() const override { return "test"; }
  const verticals::IndustryDictionary& dictionary() const override { return dictionary_; }
  std::vector<std::string> data_sources() const override { return {}; }
  std::expected<std::vector<signals::ExternalSignal>, signals::VerticalError> external_signals(
      std::string_view) const override {
    ++calls_;
    return signals_;
  }
  mutable int calls_ = 0;

 private:
  std::vector<signals::ExternalSignal> signals_;
  verticals::IndustryDictionary dictionary_{"anime-ip", {}};
};

std::vector<signals::ExternalSignal> reports_signals(const std::vector<std::string>& sources, const std::string& topic) {
  std::vector<signals::ExternalSignal> out;
  for (size_t i = 0; i < sources.size(); ++i) {
    out.push_back({sources[i], topic, json{{"title", "post " + std::to_string(i)}}, "2026-01-01T00:00:00+00:00",
                   "https://example.com/" + std::to_string(i), "en"});
  }
  return out;
}

class MarketingReports : public PackFixture {
 protected:
  void SetUp() override {
    PackFixture::SetUp();
    gemini_.on("POST", kProPath, [this](const testing::FakeRequest&) {
      std::lock_guard lock(mutex_);
      return testing::FakeResponse{.body = testing::gemini_reply(json::array({{{"text", gold_reply_}}}))};
    });
  }

  PackContext gold_context() {
    PackContext c = context();
    auto best = std::make_shared<llm::GeminiClient>("gm-test", "gemini-2.5-pro", gemini_.url(), http::client(30));
    auto made = llm::LlmRegistry::from_providers(best, nullptr);
    EXPECT_TRUE(made);
    c.llm = std::make_shared<const llm::LlmRegistry>(std::move(*made));
    return c;
  }

  void set_gold_reply(std::string reply) {
    std::lock_guard lock(mutex_);
    gold_reply_ = std::move(reply);
  }

  int64_t watch(const std::string& topic, bool enabled = true, const std::string& user = "u1") {
    auto added = sentinel::add_watch(db_path().string(), user, "anime-ip", topic, "topic");
    EXPECT_TRUE(added) << added.error().message();
    if (!enabled) {
      EXPECT_TRUE(sentinel::toggle_watch(db_path().string(), user, added->id, false));
    }
    return added->id;
  }

  // count signals of a kind captured hours_back hours ago.
  void signals(const std::string& topic, const std::string& kind, int count, double hours_back,
               const std::string& vertical = "anime-ip", const std::string& user = "u1") {
    const auto at = std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now() - std::chrono::duration<double, std::ratio<3600>>(hours_back));
    signals_at(topic, kind, count, util::to_rfc3339(at), vertical, user);
  }
  void signals_at(const std::string& topic, const std::string& kind, int count, const std::string& captured_at,
                  const std::string& vertical = "anime-ip", const std::string& user = "u1") {
    for (int i = 0; i < count; ++i) {
      auto done = conn_.execute(
          "INSERT INTO sentinel_signals (user_id, watch_id, vertical, topic, signal_kind, title, captured_at)"
          " VALUES (?1, NULL, ?2, ?3, ?4, ?5, ?6)",
          user, vertical, topic, kind, "t" + std::to_string(serial_++), captured_at);
      ASSERT_TRUE(done) << done.error().message();
    }
  }

  PackOutcome run(const PackContext& c, const std::string& action, json params) {
    return make_marketing_pack()->execute(c, PackAction{action, std::move(params)});
  }

  std::string last_user_text() const { return user_text(model_requests().back()); }

  std::string gold_reply_;
  int serial_ = 0;
};

const json* pulse_of(const json& data, const std::string& topic) {
  for (const json& p : data["ip_pulses"]) {
    if (p["topic"] == topic) return &p;
  }
  return nullptr;
}

TEST(MarketingPulse, ChangeAndFlagFollowTheirBoundsAndUnreadableParamsMeanSevenDays) {
  struct Case {
    uint32_t current, previous;
    float change;
    std::string_view flag;
  };
  for (const Case& c : {Case{3, 0, 100, "spike"}, Case{0, 0, 0, "stable"}, Case{15, 10, 50, "stable"},
                        Case{16, 10, 60, "spike"}, Case{5, 10, -50, "stable"}, Case{4, 10, -60, "drop"}}) {
    EXPECT_FLOAT_EQ(mk::pulse_change_pct(c.current, c.previous), c.change) << c.current << "/" << c.previous;
    EXPECT_EQ(mk::pulse_anomaly(mk::pulse_change_pct(c.current, c.previous)), c.flag) << c.current << "/" << c.previous;
  }
  EXPECT_EQ(mk::pulse_anomaly(mk::pulse_change_pct(1, 3)), "drop");

  struct Params {
    json given;
    int64_t days;
  };
  for (const Params& p : {Params{nullptr, 7}, Params{json::object(), 7}, Params{{{"lookback_days", "14"}}, 7},
                          Params{{{"lookback_days", 2.5}}, 7}, Params{json::array({14}), 14},
                          Params{{{"lookback_days", 3}, {"other", 1}}, 3}, Params{"x", 7}}) {
    EXPECT_EQ(mk::pulse_lookback_days(p.given), p.days) << p.given.dump();
  }
}

TEST_F(MarketingReports, TheWeeklyPulseCountsEachEnabledWatchInItsWindows) {
  watch("Frieren");
  watch("Dandadan");
  watch("Paused", false);
  signals("Frieren", "reddit-post", 10, 24 * 3);  // this week
  signals("Frieren", "mal-forum", 6, 24 * 5);     // this week
  signals("Frieren", "youtube", 10, 24 * 10);     // the week before
  signals("Frieren", "old", 4, 24 * 30);          // before both windows
  signals("Frieren", "reddit-post", 9, 24, "other-vertical");
  signals("Frieren", "reddit-post", 9, 24, "anime-ip", "someone-else");
  signals("Dandadan", "reddit-post", 1, 24);
  signals("Dandadan", "reddit-post", 3, 24 * 8);
  signals("Paused", "reddit-post", 5, 24);
  set_gold_reply(R"({"key_movers_summary":"Frieren が急伸","recommended_focus":["Frieren"],"markdown":"# 週次"})");

  auto outcome = run(gold_context(), "weekly_pulse_report", json::object());
  ASSERT_TRUE(outcome) << outcome.error().message();
  const json& data = outcome->data;
  EXPECT_EQ(data["period_days"], 7);
  EXPECT_EQ(data["watch_count"], 2);
  ASSERT_EQ(data["ip_pulses"].size(), 2u);
  const json* frieren = pulse_of(data, "Frieren");
  ASSERT_NE(frieren, nullptr);
  EXPECT_FLOAT_EQ((*frieren)["change_pct"].get<float>(), 60.0f);
  json frieren_counts = *frieren;
  frieren_counts.erase("change_pct");
  EXPECT_EQ(frieren_counts, json::parse(R"({"anomaly":"spike","signal_count_prev_week":10,
      "signal_count_this_week":16,"signal_count_total":30,"top_signal_kinds":[["reddit-post",10],["mal-forum",6]],
      "topic":"Frieren","vertical":"anime-ip"})"));
  const json* dandadan = pulse_of(data, "Dandadan");
  ASSERT_NE(dandadan, nullptr);
  EXPECT_EQ((*dandadan)["anomaly"], "drop");
  EXPECT_DOUBLE_EQ((*dandadan)["change_pct"].get<double>(), -66.66667);
  EXPECT_EQ(data["markdown"], "# 週次");
  EXPECT_EQ(data["recommended_focus"], json::array({"Frieren"}));
  EXPECT_TRUE(util::parse_rfc3339(data["generated_at"].get<std::string>()));
  EXPECT_EQ(outcome->used_tier, "Gold");
  EXPECT_EQ(outcome->estimated_cost_jpy, 30.0);
  EXPECT_EQ(outcome->used_model, "gemini-2.5-pro");

  const std::string user = last_user_text();
  EXPECT_TRUE(user.starts_with("period_days: 7\nip_pulses: [{\"topic\":")) << user;
  EXPECT_NE(user.find(R"("topic":"Dandadan","vertical":"anime-ip","signal_count_total":4,"signal_count_this_week":1,)"
                      R"("signal_count_prev_week":3,"change_pct":-66.66667,"anomaly":"drop","top_signal_kinds":[["reddit-post",1]]})"),
            std::string::npos)
      << user;
  EXPECT_EQ(system_text(model_requests().back()).substr(0, 30), std::string("あなたは IP ホルダー向けのアナリスト。").substr(0, 30));
}

TEST_F(MarketingReports, TheWeeklyPulseFailsOnlyWhereItMust) {
  // No watch at all: the user is told to add one; the model is not asked.
  auto none = run(gold_context(), "weekly_pulse_report", json::object());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "invalid params: 登録されている watch がゼロ。先に sentinel_add_watch で登録");

  // Every watch paused: an empty report, and the model still writes it.
  watch("Paused", false);
  set_gold_reply(R"({"key_movers_summary":"","recommended_focus":[],"markdown":"m"})");
  auto paused = run(gold_context(), "weekly_pulse_report", {{"lookback_days", 14}});
  ASSERT_TRUE(paused) << paused.error().message();
  EXPECT_EQ(paused->data["watch_count"], 0);
  EXPECT_EQ(last_user_text(), "period_days: 14\nip_pulses: []");

  // No Gold model.
  PackContext no_gold = context();
  no_gold.llm = std::make_shared<const llm::LlmRegistry>();
  auto no_model = run(no_gold, "weekly_pulse_report", json::object());
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error().message(), "connector missing: no Gold tier LLM");

  // A store that cannot be counted is a failure, never a count of 0.
  watch("Frieren");
  ASSERT_TRUE(conn_.execute("DROP TABLE sentinel_signals"));
  const size_t asked = model_requests().size();
  auto broken = run(gold_context(), "weekly_pulse_report", json::object());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("storage: prepare: ")) << broken.error().message();
  EXPECT_EQ(model_requests().size(), asked);

  set_gold_reply("not json");
  ASSERT_TRUE(conn_.execute("CREATE TABLE sentinel_signals (user_id TEXT, vertical TEXT, topic TEXT, signal_kind TEXT,"
                            " title TEXT, captured_at TEXT, watch_id INTEGER)"));
  auto unreadable = run(gold_context(), "weekly_pulse_report", json::object());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message().substr(0, 31), "storage: LLM JSON parse failed:");
}

TEST(MarketingFandom, PlatformsMergeSourcesAndKindsAndScoreAgainstTheStrongest) {
  std::vector<std::pair<std::string, int64_t>> evidence = {{"anilist-review", 3}, {"mal-forum", 2}};
  mk::merge_evidence(evidence, std::vector<std::pair<std::string, int64_t>>{{"reddit-post", 4}, {"mal-forum", 5}});
  EXPECT_EQ(evidence, (std::vector<std::pair<std::string, int64_t>>{{"anilist-review", 3}, {"mal-forum", 5}, {"reddit-post", 4}}));
  const auto platforms = mk::platform_presence(evidence);
  ASSERT_EQ(platforms.size(), 3u);
  EXPECT_EQ(platforms[0].platform, "mal");
  EXPECT_EQ(platforms[0].level, "strong");
  EXPECT_FLOAT_EQ(platforms[0].presence_score, 1.0f);
  EXPECT_EQ(platforms[1].platform, "reddit");
  EXPECT_FLOAT_EQ(platforms[1].presence_score, 0.8f);
  EXPECT_EQ(platforms[2].platform, "anilist");
  EXPECT_EQ(platforms[2].level, "moderate");
  EXPECT_EQ(mk::missing_critical_channels(platforms), (std::vector<std::string>{"youtube", "tiktok", "bluesky"}));

  // Different names of one platform add up; "Reddit" is a platform of its own.
  const auto mixed = mk::platform_presence(std::vector<std::pair<std::string, int64_t>>{
      {"mal", 2}, {"mal-forum", 3}, {"news-en", 10}, {"Reddit", 7}, {"ann", 0}});
  struct Want {
    std::string platform;
    uint32_t count;
    std::string level;
  };
  const std::vector<Want> want = {{"news", 10, "strong"}, {"Reddit", 7, "strong"}, {"mal", 5, "moderate"}, {"ann", 0, "absent"}};
  ASSERT_EQ(mixed.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(mixed[i].platform, want[i].platform) << i;
    EXPECT_EQ(mixed[i].signal_count, want[i].count) << i;
    EXPECT_EQ(mixed[i].level, want[i].level) << i;
  }
  EXPECT_EQ(mk::missing_critical_channels(mixed).front(), "reddit");
  EXPECT_EQ(mk::platform_presence(std::vector<std::pair<std::string, int64_t>>{{"a", 10}, {"b", 3}, {"c", 2}})[2].level,
            "weak");
}

TEST_F(MarketingReports, TheFandomMapCountsTheCacheAndTheSentinelOncePerName) {
  signals("Frieren", "reddit-post", 4, 24);
  signals("Frieren", "mal-forum", 5, 24);
  signals("Frieren", "youtube", 9, 24 * 30);  // outside the 14 days
  PackContext c = gold_context();
  auto vertical = std::make_shared<ListedVertical>(
      reports_signals({"anilist-review", "anilist-review", "mal-forum", "anilist-review", "mal-forum"}, "Frieren"));
  c.verticals["anime-ip"] = vertical;
  set_gold_reply(R"({"overrepresented_channels":["mal"],"ecosystem_summary":"s","recommended_actions":["a"],"markdown":"m"})");
  auto outcome = run(c, "fandom_ecosystem_map", {{"topic", "Frieren"}});
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->data["total_signals"], 12);
  EXPECT_EQ(outcome->data["period_days"], 14);
  EXPECT_EQ(outcome->data["missing_critical_channels"], json::array({"youtube", "tiktok", "bluesky"}));
  EXPECT_EQ(outcome->data["platforms"][1]["presence_score"].get<double>(), static_cast<double>(0.8f));
  EXPECT_EQ(outcome->estimated_cost_jpy, 25.0);
  EXPECT_EQ(last_user_text(),
            "topic: Frieren\nperiod_days: 14\nplatforms: "
            R"([{"platform":"mal","signal_count":5,"presence_score":1.0,"level":"strong"},)"
            R"({"platform":"reddit","signal_count":4,"presence_score":0.8,"level":"strong"},)"
            R"({"platform":"anilist","signal_count":3,"presence_score":0.6,"level":"moderate"}])"
            "\nmissing_critical: [\"youtube\",\"tiktok\",\"bluesky\"]");

  // The cache answers the second run; a store that cannot be read fails it.
  ASSERT_TRUE(conn_.execute("DROP TABLE sentinel_signals"));
  auto broken = run(c, "fandom_ecosystem_map", {{"topic", "Frieren"}});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("storage: sentinel signals: prepare: ")) << broken.error().message();
  EXPECT_EQ(vertical->calls_, 1);

  auto nothing = run(gold_context(), "fandom_ecosystem_map", {{"topic", "Nobody"}, {"lookback_days", 3}});
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(nothing.error().message().starts_with("storage: sentinel signals: ")) << nothing.error().message();
}

TEST_F(MarketingReports, TheFandomMapWithoutEvidenceNeverAsksTheModel) {
  auto nothing = run(gold_context(), "fandom_ecosystem_map", {{"topic", "Nobody"}});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "invalid params: 'Nobody' の signals がゼロ(vertical + sentinel 共に)");
  set_gold_reply(R"({"overrepresented_channels":[],"ecosystem_summary":"s","recommended_actions":[]})");
  signals("Frieren", "reddit-post", 1, 1);
  auto no_markdown = run(gold_context(), "fandom_ecosystem_map", json::array({"Frieren", 7}));
  ASSERT_FALSE(no_markdown);
  EXPECT_TRUE(no_markdown.error().message().starts_with("storage: LLM parse: missing field `markdown`"))
      << no_markdown.error().message();
  EXPECT_EQ(model_requests().size(), 1u);
}

TEST_F(MarketingReports, OverseasSentimentFencesTheSignalsAndFillsItsOwnFigures) {
  PackContext c = gold_context();
  auto vertical = std::make_shared<ListedVertical>(reports_signals({"reddit", "news-en", "reddit"}, "Frieren"));
  c.verticals["anime-ip"] = vertical;
  set_gold_reply(R"(```json
{"overall_sentiment":{"positive":2,"neutral":1,"negative":0},
 "by_region":[{"region":"英語圏","signal_count":3,"sentiment":{"positive":2,"neutral":1,"negative":0},"summary":"s"}],
 "top_themes":[{"label":"続編希望","mention_count":2,"sample_quote":"q"}],
 "representative_quotes":[{"region":"英語圏","source":"reddit","quote":"q","url":null}],
 "recommendations":["r"],"markdown":"m","topic":"wrong","total_signals":99}
```)");
  auto outcome = run(c, "overseas_sentiment_research", {{"topic", "Frieren"}, {"lookback_days", 3}});
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->data["topic"], "Frieren");
  EXPECT_EQ(outcome->data["total_signals"], 3);
  EXPECT_EQ(outcome->data["sources_consulted"], json::array({"news-en", "reddit"}));
  EXPECT_TRUE(outcome->data["by_region"][0]["sample_quote"].is_null());
  EXPECT_EQ(outcome->estimated_cost_jpy, 30.0);
  const std::string user = last_user_text();
  EXPECT_NE(user.find("topic: Frieren\n\ntotal_signals: 3\nsources: [\"news-en\", \"reddit\"]\n\nsignals JSON:\n<<SIGNALS_START_"),
            std::string::npos)
      << user;
  EXPECT_NE(user.find(R"([{"source":"reddit","topic":"Frieren")"), std::string::npos) << user;
  EXPECT_NE(user.find("<<SIGNALS_END_"), std::string::npos);

  set_gold_reply(R"({"overall_sentiment":{"positive":2.5,"neutral":1,"negative":0},"by_region":[],"top_themes":[],
                     "representative_quotes":[],"recommendations":[],"markdown":"m"})");
  auto fraction = run(c, "overseas_sentiment_research", {{"topic", "Frieren"}});
  ASSERT_FALSE(fraction);
  EXPECT_TRUE(fraction.error().message().starts_with("storage: LLM JSON parse failed: invalid type: floating point `2.5`"))
      << fraction.error().message();

  auto without = run(gold_context(), "overseas_sentiment_research", {{"topic", "Frieren"}});
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().message(), "connector missing: anime-ip vertical not enabled");
  c.verticals["anime-ip"] = std::make_shared<ListedVertical>(std::vector<signals::ExternalSignal>{});
  const size_t asked = model_requests().size();
  auto empty = run(c, "overseas_sentiment_research", json::array({"Nobody"}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "invalid params: 'Nobody' に対する signal が一件も取れませんでした。topic を変えるか時間を置いて再実行");
  EXPECT_EQ(model_requests().size(), asked);
}

TEST(MarketingFigures, PromptsCarryTheShortestFormOfEachFigure) {
  EXPECT_EQ(mk::float_text(100.0f), "100.0");
  EXPECT_EQ(mk::float_text(-66.66667f), "-66.66667");
  EXPECT_EQ(mk::float_text(1.0f / 3.0f), "0.33333334");
  EXPECT_EQ(mk::double_text(1.0), "1.0");
  EXPECT_EQ(mk::double_text(std::nan("")), "NaN");
  EXPECT_EQ(mk::shortest_double(0.8f), 0.8);
  EXPECT_EQ(mk::debug_text_list(std::vector<std::string>{"呪術", "a\"b\\c", "\n"}), "[\"呪術\", \"a\\\"b\\\\c\", \"\\n\"]");
  EXPECT_EQ(mk::debug_text_list(std::vector<std::string>{}), "[]");
}

TEST(MarketingBenchmark, TheTargetsFiguresComeFromItsFirstAniListRecord) {
  auto signal = [](std::string source, json value) {
    return signals::ExternalSignal{std::move(source), "Frieren", std::move(value), "2026-01-01T00:00:00+00:00", {}, {}};
  };
  struct Case {
    std::vector<signals::ExternalSignal> signals;
    std::string lines;
  };
  const std::vector<Case> cases = {
      {{signal("anilist-review", json::object()), signal("anilist", {{"id", 154587}, {"average_score", 76}, {"popularity", 500000}}),
        signal("anilist", {{"id", 1}}), signal("mal", json::object()), signal("news-en", json::object())},
       "AniList ID: Some(154587)\nAniList score (0-10): Some(7.6)\nAniList popularity: Some(500000)\nAvailable signals: 4 sources"},
      {{signal("anilist", {{"id", 1.5}, {"average_score", 80}, {"popularity", nullptr}})},
       "AniList ID: None\nAniList score (0-10): Some(8.0)\nAniList popularity: None\nAvailable signals: 1 sources"},
      {{signal("anilist", "not a record"), signal("anilist", {{"id", 9}, {"average_score", 50}})},
       "AniList ID: None\nAniList score (0-10): None\nAniList popularity: None\nAvailable signals: 1 sources"},
      {{}, "AniList ID: None\nAniList score (0-10): None\nAniList popularity: None\nAvailable signals: 0 sources"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mk::benchmark_user_message("Frieren", 3, mk::target_figures(c.signals)),
              "Target IP: Frieren\nPeer count requested: 3\n" + c.lines);
  }
}

TEST_F(MarketingReports, TheBenchmarkNamesTheTargetAndTakesEveryImageFromTheCatalogues) {
  testing::FakeHttpServer catalogues;
  catalogues.on("GET", "/v4/anime", [](const testing::FakeRequest& request) {
    if (request.target.find("Sousou") == std::string::npos) return testing::FakeResponse{.body = R"({"data":[]})"};
    return testing::FakeResponse{.body = R"({"data":[{"mal_id":52991,"title":"Sousou no Frieren","url":"https://myanimelist.net/anime/52991",)"
                                         R"("images":{"jpg":{"image_url":"https://cdn.example/frieren.jpg"}}}]})"};
  });
  catalogues.on("POST", "/graphql", testing::FakeResponse{.body = R"({"data":{"Page":{"media":[]}}})"});
  testing::ScopedEnv env;
  env.set("QUIL_JIKAN_BASE_URL", catalogues.url() + "/v4");
  env.set("QUIL_ANILIST_BASE_URL", catalogues.url() + "/graphql");

  PackContext c = gold_context();
  c.verticals["anime-ip"] = std::make_shared<ListedVertical>(std::vector<signals::ExternalSignal>{
      {"anilist", "Frieren", json{{"id", 154587}, {"average_score", 91}, {"popularity", 500000}}, "2026-01-01T00:00:00+00:00", {}, {}}});
  const std::string stat = R"("merch_categories":["BD"],"image_url":"https://evil.example/x.png")";
  set_gold_reply(R"({"target_ip":"Other","target_stats":{"title":"Sousou no Frieren","mal_id":52991,"mal_score":9,)" + stat +
                 R"(},"peers":[{"title":"Zzyzx Unknown","mal_score":8.1,"has_official_english_sns":true,)" + stat +
                 R"(}],"differential_analysis":"d","gap_analysis":["g"],"recommended_actions":["a"],"markdown":"m"})");
  auto outcome = run(c, "benchmark_library_lookup", json::array({"Frieren", 3}));
  ASSERT_TRUE(outcome) << outcome.error().message();
  const json& data = outcome->data;
  EXPECT_EQ(data["target_ip"], "Frieren");
  EXPECT_EQ(data["target_stats"]["image_url"], "https://cdn.example/frieren.jpg");
  EXPECT_EQ(data["target_stats"]["mal_score"], 9.0);
  EXPECT_TRUE(data["target_stats"]["url"].is_null());
  EXPECT_TRUE(data["peers"][0]["image_url"].is_null());
  EXPECT_EQ(data["peers"][0]["has_official_english_sns"], true);
  EXPECT_EQ(outcome->estimated_cost_jpy, 40.0);
  EXPECT_EQ(last_user_text(),
            "Target IP: Frieren\nPeer count requested: 3\nAniList ID: Some(154587)\nAniList score (0-10): Some(9.1)\n"
            "AniList popularity: Some(500000)\nAvailable signals: 1 sources");

  set_gold_reply(R"({"target_stats":{"title":"T","mal_id":1.5,"merch_categories":[]},"peers":[],"differential_analysis":"d",)"
                 R"("gap_analysis":[],"recommended_actions":[],"markdown":"m"})");
  auto fraction = run(c, "benchmark_library_lookup", {{"target_ip", "Frieren"}});
  ASSERT_FALSE(fraction);
  EXPECT_TRUE(fraction.error().message().starts_with("storage: LLM JSON parse failed: invalid type: floating point `1.5`"))
      << fraction.error().message();
  for (const json& bad : {json{{"target_ip", "F"}, {"peer_count", -1}}, json::array({"F", 3, 4}), json{{"peer_count", 3}}}) {
    auto refused = run(c, "benchmark_library_lookup", bad);
    ASSERT_FALSE(refused) << bad.dump();
    EXPECT_TRUE(refused.error().message().starts_with("invalid params: expected {target_ip, peer_count?}: ")) << refused.error().message();
  }
  EXPECT_EQ(run(gold_context(), "benchmark_library_lookup", {{"target_ip", "F"}}).error().message(),
            "connector missing: anime-ip vertical not enabled");
}

TEST(MarketingSentiment, TheSignalsTextIsCutAtSixtyThousandCharacters) {
  const std::string exact(mk::kMaxSentimentSignalChars, 'a');
  EXPECT_EQ(mk::capped_signals_text(exact), exact);
  std::string wide;
  for (size_t i = 0; i < mk::kMaxSentimentSignalChars + 1; ++i) wide += "あ";
  const std::string cut = mk::capped_signals_text(wide);
  EXPECT_TRUE(cut.ends_with("あ ... [truncated]"));
  EXPECT_EQ(util::utf8_length(cut), mk::kMaxSentimentSignalChars + std::string(" ... [truncated]").size());
}

TEST_F(MarketingReports, ThePlaybookSendsItsConditionsAndEchoesThem) {
  const std::string step = R"({"timing":"T-6ヶ月","action":"a","channel":"MAL","priority":"high","rationale":"r"})";
  set_gold_reply(R"({"target_ip":"Other","rights_structure":"x","ideal_timeline":[)" + step +
                 R"(],"alternative_scenarios":[{"constraint":"予算制約","mitigation":"m","modified_steps":[)" + step +
                 R"(]}],"key_milestones":["k"],"risk_warnings":["w"],"markdown":"m"})");
  auto outcome = run(gold_context(), "strategic_playbook_generate", {{"target_ip", "Frieren"}, {"months_to_broadcast", -2}});
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(last_user_text(),
            "target_ip: Frieren\nsource_popularity: medium\nrights_structure: multiple\nbroadcast_timing: pre_broadcast\n"
            "months_to_broadcast: -2");
  EXPECT_EQ(outcome->data["target_ip"], "Frieren");
  EXPECT_EQ(outcome->data["rights_structure"], "multiple");
  EXPECT_EQ(outcome->data["source_popularity"], "medium");
  EXPECT_EQ(outcome->data["alternative_scenarios"][0]["modified_steps"][0]["rationale"], "r");
  EXPECT_EQ(outcome->estimated_cost_jpy, 40.0);

  for (const json& bad : {json{{"target_ip", "F"}, {"months_to_broadcast", 6.0}}, json{{"target_ip", "F"}, {"months_to_broadcast", "6"}},
                          json{{"source_popularity", "large"}}, json{{"target_ip", "F"}, {"rights_structure", nullptr}}}) {
    auto refused = run(gold_context(), "strategic_playbook_generate", bad);
    ASSERT_FALSE(refused) << bad.dump();
    EXPECT_TRUE(refused.error().message().starts_with("invalid params: expected playbook params: ")) << refused.error().message();
  }
  set_gold_reply(R"({"ideal_timeline":[],"alternative_scenarios":[{"constraint":"c","mitigation":"m","modified_steps":[
                     {"timing":"t","action":"a","channel":"c","priority":"p"}]}],"key_milestones":[],"risk_warnings":[],"markdown":"m"})");
  auto incomplete = run(gold_context(), "strategic_playbook_generate", json::array({"Frieren", "large", "complex"}));
  ASSERT_FALSE(incomplete);
  EXPECT_TRUE(incomplete.error().message().starts_with("storage: LLM JSON parse failed: missing field `rationale`"))
      << incomplete.error().message();
}

TEST_F(MarketingReports, TheMatrixSendsTenTitlesAndTheRequestsMarkets) {
  json ips = json::array();
  for (int i = 1; i <= 12; ++i) ips.push_back("IP" + std::to_string(i));
  set_gold_reply(R"({"ips":["x"],"markets":["jp"],"cells":[{"ip":"IP1","market":"us","fan_size_estimate":"large",
      "channels":[{"channel":"reddit","presence_score":1,"level":"strong","recommended_action":"a"},
                  {"channel":"tiktok","presence_score":0.7,"level":"odd","recommended_action":"b"}],
      "priority_channel":"reddit"}],"overall_strategy":"s","investment_priority":["IP2"],"markdown":"m"})");
  auto outcome = run(gold_context(), "market_channel_matrix", {{"ips", ips}});
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(last_user_text(),
            "ips: [\"IP1\", \"IP2\", \"IP3\", \"IP4\", \"IP5\", \"IP6\", \"IP7\", \"IP8\", \"IP9\", \"IP10\"]\n"
            "markets: [\"us\", \"uk\", \"es_la\"]");
  EXPECT_EQ(outcome->data["ips"].size(), 10u);
  EXPECT_EQ(outcome->data["markets"], json::array({"us", "uk", "es_la"}));
  EXPECT_EQ(outcome->data["cells"][0]["channels"][0]["presence_score"], 1.0);
  EXPECT_EQ(outcome->data["cells"][0]["channels"][1]["presence_score"], 0.7);
  EXPECT_EQ(outcome->data["cells"][0]["channels"][1]["level"], "odd");
  EXPECT_EQ(outcome->estimated_cost_jpy, 50.0);

  auto no_markets = run(gold_context(), "market_channel_matrix", {{"ips", json::array({"A \"B\""})}, {"markets", json::array()}});
  ASSERT_TRUE(no_markets) << no_markets.error().message();
  EXPECT_EQ(last_user_text(), "ips: [\"A \\\"B\\\"\"]\nmarkets: []");
  EXPECT_EQ(no_markets->data["markets"], json::array());

  auto as_array = run(gold_context(), "market_channel_matrix", json::array({json::array({"A"})}));
  ASSERT_TRUE(as_array) << as_array.error().message();
  EXPECT_EQ(as_array->data["markets"], json::array({"us", "uk", "es_la"}));
  EXPECT_EQ(run(gold_context(), "market_channel_matrix", {{"ips", json::array()}}).error().message(),
            "invalid params: ips cannot be empty");
  EXPECT_TRUE(run(gold_context(), "market_channel_matrix", json::object())
                  .error()
                  .message()
                  .starts_with("invalid params: expected {ips, markets}: missing field `ips`"));
  set_gold_reply(R"({"cells":[{"ip":"A","market":"us","fan_size_estimate":"large","channels":[
      {"channel":"reddit","presence_score":1,"recommended_action":"a"}],"priority_channel":"reddit"}],
      "overall_strategy":"s","investment_priority":[],"markdown":"m"})");
  auto no_level = run(gold_context(), "market_channel_matrix", {{"ips", json::array({"A"})}});
  ASSERT_FALSE(no_level);
  EXPECT_TRUE(no_level.error().message().starts_with("storage: LLM JSON parse failed: missing field `level`"))
      << no_level.error().message();
}

TEST_F(MarketingReports, TheCorrelationReadsTheCsvAndTheTitlesSignalsByWeek) {
  // Eight Mondays of sales from 2024-01-01; signals lead the sales by one week.
  const std::vector<int> buzz = {1, 5, 2, 8, 3, 9, 4, 7};
  std::string csv = "date,sales\n";
  for (int w = 0; w < 8; ++w) {
    const auto day = std::chrono::sys_days(std::chrono::year(2024) / 1 / 1) + std::chrono::days(7 * w);
    const std::chrono::year_month_day ymd{day};
    const int sales = w == 0 ? 10 : 100 * buzz[w - 1];
    csv += std::to_string(static_cast<int>(ymd.year())) + "-" + std::to_string(static_cast<unsigned>(ymd.month())) + "-" +
           std::to_string(static_cast<unsigned>(ymd.day())) + "," + std::to_string(sales) + "\r\n";
    signals_at("Frieren", "reddit-post", buzz[w], util::to_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                                       std::chrono::sys_days(day) + std::chrono::hours(30))));
  }
  signals_at("Frieren", "reddit-post", 50, "2023-12-31T23:00:00+00:00");  // before the first sale: not read
  signals_at("Other", "reddit-post", 50, "2024-01-02T00:00:00+00:00");
  set_gold_reply("```json\n{\"summary\":\"s\",\"recommended_actions\":[\"a\"],\"markdown\":\"m\"}\n```");
  auto outcome = run(gold_context(), "time_series_correlation", {{"target_ip", "Frieren"}, {"sales_csv", csv}});
  ASSERT_TRUE(outcome) << outcome.error().message();
  const json& data = outcome->data;
  EXPECT_EQ(data["data_points"], 8);
  EXPECT_EQ(data["buckets"][0], json::parse(R"({"sales_value":10.0,"signal_count":1,"week_start":"2024-01-01"})"));
  EXPECT_EQ(data["best_lag"]["lag_weeks"], 1);
  EXPECT_DOUBLE_EQ(data["best_lag"]["correlation_coefficient"].get<double>(), 1.0);
  EXPECT_EQ(data["correlations_by_lag"].size(), 5u);  // lags 0 to 4 of eight weeks
  EXPECT_EQ(data["markdown"], "m");
  EXPECT_EQ(outcome->estimated_cost_jpy, 30.0);
  const std::string user = last_user_text();
  EXPECT_TRUE(user.starts_with("target_ip: Frieren\ndata_points: 8\nbuckets: "
                               R"([{"week_start":"2024-01-01","sales_value":10.0,"signal_count":1},)"))
      << user;
  const std::string best_line = user.substr(user.rfind('\n') + 1);
  EXPECT_TRUE(best_line.starts_with("best_lag: Some(CorrelationResult { lag_weeks: 1, correlation_coefficient: 0.99"))
      << best_line;
  EXPECT_TRUE(best_line.ends_with(", interpretation: \"strong\" })")) << best_line;

  struct Refusal {
    json params;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {{{"target_ip", "Frieren"}, {"sales_csv", "date,sales\n2024-01-01,1\n"}},
       "invalid params: 売上データが 1 件未満。 統計分析には 6 件以上必要 (CSV format: 'YYYY-MM-DD,value')"},
      {{{"target_ip", "Frieren"}, {"sales_csv", ""}},
       "invalid params: 売上データが 0 件未満。 統計分析には 6 件以上必要 (CSV format: 'YYYY-MM-DD,value')"},
      {{{"target_ip", "Nobody"}, {"sales_csv", "2024-01-01,1\n2024-01-02,2\n2024-01-03,3\n2024-01-08,4\n2024-01-09,5\n2024-01-10,6"}},
       "invalid params: 週次バケット 2 件、最低 6 必要"},
      {{{"target_ip", "Frieren"}}, "invalid params: expected {target_ip, sales_csv}: missing field `sales_csv`"},
  };
  for (const Refusal& r : refusals) {
    auto refused = run(gold_context(), "time_series_correlation", r.params);
    ASSERT_FALSE(refused) << r.params.dump();
    EXPECT_TRUE(refused.error().message().starts_with(r.message)) << refused.error().message();
  }

  // No signal of the title: no coefficient, and the model is still asked.
  set_gold_reply(R"({"summary":"s","recommended_actions":[],"markdown":"m"})");
  auto quiet = run(gold_context(), "time_series_correlation", {{"target_ip", "Nobody"}, {"sales_csv", csv}});
  ASSERT_TRUE(quiet) << quiet.error().message();
  EXPECT_TRUE(quiet->data["best_lag"].is_null());
  EXPECT_TRUE(quiet->data["correlations_by_lag"].empty());
  EXPECT_TRUE(last_user_text().ends_with("\ncorrelations: []\nbest_lag: None")) << last_user_text();

  ASSERT_TRUE(conn_.execute("DROP TABLE sentinel_signals"));
  auto broken = run(gold_context(), "time_series_correlation", {{"target_ip", "Frieren"}, {"sales_csv", csv}});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("storage: prepare: ")) << broken.error().message();
}

TEST_F(MarketingReports, TheCorrelationTakesYearsOfDailySalesAndRefusesOnlyAnOversizedCsv) {
  // Five years of daily rows, as a shop's export holds them: nearly three
  // times the limit of other free text, summed into 261 weeks before
  // anything reaches the model.
  std::string csv = "date,sales,channel\n";
  const auto first = std::chrono::sys_days(std::chrono::year(2020) / 1 / 6);  // a Monday
  for (int d = 0; d < 5 * 365; ++d) {
    const std::chrono::year_month_day ymd{first + std::chrono::days(d)};
    csv += fmt::format("{:04}-{:02}-{:02},{}.25,online-store\n", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), 1000 + d % 97);
  }
  ASSERT_GT(csv.size(), 2 * kMaxParamChars);
  for (int w = 0; w < 261; ++w) {
    signals_at("Frieren", "reddit-post", 1 + w % 5, util::to_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                                        first + std::chrono::days(7 * w + 2))));
  }
  set_gold_reply(R"({"summary":"s","recommended_actions":[],"markdown":"m"})");
  auto years = run(gold_context(), "time_series_correlation", {{"target_ip", "Frieren"}, {"sales_csv", csv}});
  ASSERT_TRUE(years) << years.error().message();
  EXPECT_EQ(years->data["data_points"], 261);
  EXPECT_EQ(years->data["buckets"][0]["week_start"], "2020-01-06");
  EXPECT_EQ(years->data["correlations_by_lag"].size(), 13u);

  std::string oversized = csv;
  while (oversized.size() <= mk::kMaxSalesCsvChars) oversized += csv;
  const size_t asked = model_requests().size();
  auto refused = run(gold_context(), "time_series_correlation", {{"target_ip", "Frieren"}, {"sales_csv", oversized}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid params: sales_csv is longer than 1000000 characters");
  EXPECT_EQ(model_requests().size(), asked);
}

TEST_F(MarketingReports, TheTallyingReportsNameAStoreThatCannotBeOpened) {
  watch("Frieren");
  std::string csv;
  for (int d = 1; d <= 6; ++d) csv += fmt::format("2024-0{}-01,{}\n", d, d);
  struct Case {
    std::string action;
    json params;
  };
  for (const Case& c : {Case{"weekly_pulse_report", json::object()},
                        Case{"time_series_correlation", {{"target_ip", "Frieren"}, {"sales_csv", csv}}}}) {
    PackContext broken = gold_context();
    broken.open_store = [] { return std::expected<db::Connection, std::string>(std::unexpect, "disk I/O error"); };
    auto outcome = run(broken, c.action, c.params);
    ASSERT_FALSE(outcome) << c.action;
    EXPECT_EQ(outcome.error().message(), "storage: open: disk I/O error") << c.action;
  }
  EXPECT_TRUE(model_requests().empty());
}

TEST_F(MarketingReports, ASignalWithoutAKindLeavesTheCountsStanding) {
  // A store written by an older build holds signals without a kind.
  ASSERT_TRUE(conn_.execute("DROP TABLE sentinel_signals"));
  ASSERT_TRUE(conn_.execute("CREATE TABLE sentinel_signals (user_id TEXT, vertical TEXT, topic TEXT, signal_kind TEXT,"
                            " title TEXT, captured_at TEXT, watch_id INTEGER)"));
  watch("Frieren");
  signals("Frieren", "reddit-post", 2, 24);
  ASSERT_TRUE(conn_.execute("INSERT INTO sentinel_signals (user_id, vertical, topic, signal_kind, title, captured_at)"
                            " VALUES ('u1', 'anime-ip', 'Frieren', NULL, 'untold', ?1)",
                            util::now_rfc3339()));
  set_gold_reply(R"({"key_movers_summary":"k","recommended_focus":[],"overrepresented_channels":[],)"
                 R"("ecosystem_summary":"e","recommended_actions":[],"markdown":"m"})");

  auto pulse = run(gold_context(), "weekly_pulse_report", json::object());
  ASSERT_TRUE(pulse) << pulse.error().message();
  const json* frieren = pulse_of(pulse->data, "Frieren");
  ASSERT_NE(frieren, nullptr);
  EXPECT_EQ((*frieren)["signal_count_this_week"], 3);
  EXPECT_EQ((*frieren)["signal_count_total"], 3);
  EXPECT_EQ((*frieren)["top_signal_kinds"], json::array());

  auto fandom = run(gold_context(), "fandom_ecosystem_map", {{"topic", "Frieren"}});
  ASSERT_TRUE(fandom) << fandom.error().message();
  EXPECT_EQ(fandom->data["total_signals"], 2);
  EXPECT_EQ(fandom->data["platforms"], json::parse(R"([{"level":"strong","platform":"reddit","presence_score":1.0,"signal_count":2}])"));
}

TEST_F(MarketingReports, RequestsBeyondTheReportsBoundsAreRefusedBeforeTheModelIsAsked) {
  watch("Frieren");
  json many_markets = json::array();
  for (int i = 0; i < 21; ++i) many_markets.push_back("m" + std::to_string(i));
  const std::string long_name(201, 'x');
  std::string decades;  // six rows over twenty-one years: 1,097 weeks
  for (const char* day : {"2000-01-03", "2000-01-10", "2000-01-17", "2000-01-24", "2000-01-31", "2021-01-04"}) {
    decades += std::string(day) + ",1\n";
  }
  struct Case {
    std::string action;
    json params;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"market_channel_matrix", {{"ips", {"A"}}, {"markets", many_markets}}, "invalid params: markets holds more than 20 codes"},
      {"market_channel_matrix", {{"ips", {"A", long_name}}}, "invalid params: ips holds a name longer than 200 characters"},
      {"market_channel_matrix", {{"ips", {"A"}}, {"markets", {long_name}}},
       "invalid params: markets holds a name longer than 200 characters"},
      {"weekly_pulse_report", {{"lookback_days", 36501}}, "invalid params: lookback_days must be between -36500 and 36500"},
      {"fandom_ecosystem_map", {{"topic", "Frieren"}, {"lookback_days", -36501}},
       "invalid params: lookback_days must be between -36500 and 36500"},
      {"time_series_correlation", {{"target_ip", "Frieren"}, {"sales_csv", decades}},
       "invalid params: 週次バケット 1097 件、最大 1040 まで"},
  };
  for (const Case& c : cases) {
    auto refused = run(gold_context(), c.action, c.params);
    ASSERT_FALSE(refused) << c.action << " " << c.params.dump().substr(0, 80);
    EXPECT_EQ(refused.error().message(), c.message) << c.action;
  }
  EXPECT_TRUE(model_requests().empty());

  // The bounds themselves are accepted.
  signals("Frieren", "reddit-post", 2, 24);
  set_gold_reply(R"({"key_movers_summary":"k","recommended_focus":[],"overrepresented_channels":[],)"
                 R"("ecosystem_summary":"e","recommended_actions":[],"markdown":"m"})");
  auto widest = run(gold_context(), "weekly_pulse_report", {{"lookback_days", 36500}});
  ASSERT_TRUE(widest) << widest.error().message();
  EXPECT_EQ(widest->data["ip_pulses"][0]["signal_count_this_week"], 2);
  auto future = run(gold_context(), "fandom_ecosystem_map", {{"topic", "Frieren"}, {"lookback_days", -36500}});
  ASSERT_FALSE(future) << "a window that starts a century ahead holds no Sentinel signal";
  EXPECT_EQ(future.error().message(), "invalid params: 'Frieren' の signals がゼロ(vertical + sentinel 共に)");
}

TEST_F(MarketingReports, TheWeeklyPulseTellsTheModelOfTwoHundredTitlesAndReportsThemAll) {
  for (int i = 0; i < 201; ++i) watch("IP" + std::to_string(i));
  set_gold_reply(R"({"key_movers_summary":"k","recommended_focus":[],"markdown":"m"})");
  auto outcome = run(gold_context(), "weekly_pulse_report", json::object());
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->data["watch_count"], 201);
  EXPECT_EQ(outcome->data["ip_pulses"].size(), 201u);
  const std::string user = last_user_text();
  const std::string listed = user.substr(user.find("ip_pulses: ") + 11);
  EXPECT_EQ(json::parse(listed).size(), 200u);
}

TEST_F(MarketingReports, TheWeeklyPulseNamesAWatchListThatCannotBeRead) {
  ASSERT_TRUE(conn_.execute("DROP TABLE sentinel_watches"));
  auto outcome = run(gold_context(), "weekly_pulse_report", json::object());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "storage: list_watches: prepare: no such table: sentinel_watches");
  EXPECT_TRUE(model_requests().empty());
}

}  // namespace
}  // namespace quil::packs::test
