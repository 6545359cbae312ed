// Keyword-rule labels: the rule of each event type over its trimmed title,
// and the run that labels a title's events in one transaction.
#include <gtest/gtest.h>

#include "analysis_fixture.hpp"
#include "benchmark/rule_labels.hpp"
#include "support/sql.hpp"

namespace quil::benchmark {
namespace {

TEST(RuleSummary, EachTypeFollowsItsRule) {
  struct Case {
    const char* type;
    std::string title;
    std::string label;
  };
  const std::string thirty = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十";
  const Case cases[] = {
      {"collab", thirty, "一二三四五六七八九十一二三四五六七…"},
      {"collab", "一二三四五六七八九十一二三四五六七八", "一二三四五六七八九十一二三四五六七八"},
      {"award", "Crunchyroll Anime Awards 3部門制覇", "CR Awards 3冠"},
      {"award", "Crunchyroll Anime Awards 3部門", "CR Awards ノミネ"},
      {"awards_nomination", "crunchyroll awards", "crunchyroll awards"},
      {"broadcast_start", "Season 2 on Crunchyroll", "CR 全世界配信開始"},
      {"broadcast_start", "TVアニメ第2期", "第2期 放送開始"},
      {"broadcast_start", "S3 and Season 2", "S2 放送開始"},
      {"broadcast_start", "放送", "放送開始"},
      {"broadcast_end", "Season3 final", "S3 放送終了"},
      {"sales_milestone", "全14巻で完結", "全14巻完結"},
      {"sales_milestone", "原作が完結", "原作完結"},
      {"sales_milestone", "累計3,200万部突破", "3,200万部突破"},
      {"sales_milestone", "累計1億部", "1億部突破"},
      {"sales_milestone", "累計発行部数2024年", "累計発行部数2024年"},
      {"pv_publish", "ティザー 第2弾", "PV 第2弾"},
      {"pv_publish", "3rd trailer", "PV 第3弾"},
      {"pv_publish", "ティザー映像", "ティザーPV 公開"},
      {"media_article", "Featured in NYT", "NYTimes 掲載"},
      {"media_article", "Crunchyroll News", "CR News 掲載"},
      {"music_announce", "OP (ABC DEF)", "主題歌 ABC"},
      {"music_announce", "OP (ABCDEFGHIJKLMN)", "主題歌 ABCDEFGHIJK…"},
      {"music_announce", "OP (YOASOBI×Ado)", "主題歌 YOASOBI"},
      {"music_announce", "OP ()", "主題歌発表"},
      {"music_announce", "OP (あいうえお)", "主題歌 あいう…"},  // 15 bytes: cut at a whole character
      {"event_appearance", "Anime NYC", "Anime NYC 出演"},
      {"event_appearance", "Anime NY", "Anime NY"},
      {"event_appearance", "10周年ミュージアム", "10周年 Museum"},
      {"event_appearance", "5周年 Anime Expo", "5周年 Anime Expo"},
      {"event_appearance", "Anime Expo 2024", "Anime Expo 出展"},
      {"license_announce", "whatever", "ライセンス発表"},
      {"key_visual", "x", "キービジュアル公開"},
      {"Award", "Crunchyroll 3部門制覇 with a long tail", "Crunchyroll 3部門制覇 w…"},
      {"announcement", "  一二三四五六七八九十一二三四五六七八九十一二三  ", "一二三四五六七八九十一二三四五六七八九十一…"},
      {"fan_reddit_post", "short", "short"},
      {"", thirty, "一二三四五六七八九十一二三四五六七八九…"},
  };
  for (const Case& c : cases) EXPECT_EQ(rule_summary(c.type, c.title), c.label) << c.type << " / " << c.title;
}

class RuleLabels : public fixture::BenchmarkStoreTest {
 protected:
  std::vector<std::string> labels() {
    db::Connection conn = open();
    return quil::testing::column(conn, "SELECT summary_short FROM benchmark_timeline_events ORDER BY id");
  }
};

TEST_F(RuleLabels, LabelsEveryEventOfTheTitleAndOnlyThose) {
  using fixture::timeline_event;
  BenchmarkEvent start = timeline_event("frieren_s1", "2024-03-01", EventLayer::Action, "A1", "TVアニメ第2期");
  start.event_type = "broadcast_start";
  ASSERT_TRUE(bulk_insert_events(db_path(), std::vector<BenchmarkEvent>{
                                                start, timeline_event("frieren_s1", "2024-03-02", EventLayer::Action, "A2", "PV"),
                                                timeline_event("spy_family_s1", "2024-03-02", EventLayer::Action, "A2", "PV")}));
  EXPECT_EQ(run_rule_summaries(db_path(), "frieren_s1").value_or(99), 2u);
  EXPECT_EQ(labels(), (std::vector<std::string>{"第2期 放送開始", "PV 公開", "<null>"}));
  EXPECT_EQ(run_rule_summaries(db_path(), "nobody_s1").value_or(99), 0u);
  EXPECT_EQ(run_rule_summaries(db_path(), std::nullopt).value_or(99), 3u);
  EXPECT_EQ(labels(), (std::vector<std::string>{"第2期 放送開始", "PV 公開", "PV 公開"}));
}

TEST_F(RuleLabels, AFailedSaveLeavesEveryLabelAsItWas) {
  using fixture::timeline_event;
  ASSERT_TRUE(bulk_insert_events(db_path(), std::vector<BenchmarkEvent>{
                                                timeline_event("frieren_s1", "2024-03-01", EventLayer::Action, "A1", "PV")}));
  ASSERT_TRUE(batch_save_summaries(db_path(), {{1, "前のラベル"}}));
  db::Connection conn = open();
  // A store that refuses the second update of a batch.
  quil::testing::exec(conn,
                      "CREATE TRIGGER refuse BEFORE UPDATE OF summary_short ON benchmark_timeline_events"
                      " WHEN NEW.summary_short = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto saved = batch_save_summaries(db_path(), {{1, "新しいラベル"}, {1, "bad"}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "batch_save_summaries: update id=1 failed: refused");
  EXPECT_EQ(labels(), (std::vector<std::string>{"前のラベル"}));
  EXPECT_EQ(batch_save_summaries(db_path(), {}).value_or(99), 0u);
}

}  // namespace
}  // namespace quil::benchmark
