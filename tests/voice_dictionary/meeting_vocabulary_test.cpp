#include "voice_dictionary/meeting_vocabulary.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::voice_dictionary {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(HarvestMeetingVocabulary, CapitalisedEnglishWordsThenLongKatakanaWords) {
  struct Case {
    const char* transcript;
    Pairs harvested;
  } cases[] = {
      {"Today we met Finance at HQ. データベース移行とクラウド",
       {{"today", "Today"}, {"finance", "Finance"}, {"データベース", "データベース"}, {"クラウド", "クラウド"}}},
      {"The plan: With Budget review", {{"budget", "Budget"}}},  // stop words
      {"Projectで話した。「Roadmap」と(Release)", {{"roadmap", "Roadmap"}, {"release", "Release"}}},
      {"iPhone McDonald Abc1 Abc_ Ab", {{"mcdonald", "McDonald"}}},
      {"API Api api APIs", {{"api", "API"}, {"apis", "APIs"}}},  // the first spelling of a reading wins
      {"サーバ・サーバー ソフトウェア ソフトウェア", {{"サーバー", "サーバー"}, {"ソフトウェア", "ソフトウェア"}}},
      {"カメラマンヷ ヴァイオリン", {{"カメラマン", "カメラマン"}, {"ヴァイオリン", "ヴァイオリン"}}},  // U+30F7 ends a run
  };
  for (const auto& c : cases) EXPECT_EQ(harvest_meeting_vocabulary(c.transcript, {}), c.harvested) << c.transcript;
  EXPECT_EQ(harvest_meeting_vocabulary("Finance クラウド Roadmap", {{"finance", "財務"}, {"クラウド", "クラウド"}}),
            (Pairs{{"roadmap", "Roadmap"}}))
      << "readings the dictionary holds are skipped";
}

TEST(ExtractMeetingVocabulary, NewWordsBecomeMeetingEntries) {
  quil::testing::TempDir dir;
  auto conn = quil::testing::open_store(dir.path());
  quil::testing::exec(conn, "INSERT INTO dictionary (reading, term, source) VALUES ('finance', '財務', 'manual')");
  quil::testing::LogCapture logs("quil::voice_dictionary");
  extract_meeting_vocabulary(conn, "m-1", "Finance と Roadmap、マーケティング と Roadmap");
  EXPECT_EQ(quil::testing::column(conn, "SELECT reading || '→' || term || ' ' || source FROM dictionary ORDER BY id"),
            (std::vector<std::string>{"finance→財務 manual", "roadmap→Roadmap meeting", "マーケティング→マーケティング meeting"}));
  EXPECT_TRUE(logs.has("info Level 2: extracted 2 terms from meeting m-1"));
  EXPECT_EQ(load_voice_dictionary(conn).at("roadmap"), "Roadmap");

  extract_meeting_vocabulary(conn, "m-2", "Finance と Roadmap");
  EXPECT_EQ(quil::testing::scalar(conn, "SELECT count(*) FROM dictionary"), "3") << "nothing new, nothing written";
  EXPECT_FALSE(logs.contains("meeting m-2"));
}

}  // namespace
}  // namespace quil::voice_dictionary
