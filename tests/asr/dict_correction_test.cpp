#include "asr/dict_correction.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace quil::asr::dict_correction_test {
namespace {

struct Case {
  const char* label;
  TermEntry entry;
  std::string text;
  std::string corrected;
  size_t count;
};

TEST(CorrectText, HitsNearMissesLimitsAndScripts) {
  const std::vector<Case> cases = {
      {"one edit in ten letters", {"Kubernetes"}, "we use kubernets daily", "we use Kubernetes daily", 1},
      {"the longer of two equal windows wins", {"Kubernetes"}, "the kubernete cluster", "the Kubernetescluster", 1},
      {"an exact occurrence later is best and is skipped", {"Kubernetes"}, "kubernets then Kubernetes",
       "kubernets then Kubernetes", 0},
      {"the search goes on after an exact occurrence", {"Kubernetes"}, "Kubernetes then kubernets",
       "Kubernetes then Kubernetes", 1},
      {"three replacements at most", {"Aster"}, "Ester Ester Ester Ester", "Aster Aster Aster Ester", 3},
      {"matches ignore word boundaries", {"Aster"}, "master plan", "mAster plan", 1},
      {"a kana reading", {"クラウド", "くらうど"}, "くらうどを使う", "クラウドを使う", 1},
      {"a kana reading never matches for an ASCII term", {"Google", "ぐーぐる"}, "ぐーぐるを使う", "ぐーぐるを使う", 0},
      {"two characters against three", {"abc"}, "ab", "abc", 1},
      {"two edits in a five-letter term are too many", {"Aster"}, "Estor plan", "Estor plan", 0},
      {"case counts as an edit", {"Quil"}, "QUIL", "QUIL", 0},
      {"a Japanese term with one wrong kanji", {"議事録作成"}, "会議の議事禄作成です", "会議の議事録作成です", 1},
      {"a Japanese term never replaces Latin letters", {"議事録"}, "abc", "abc", 0},
      {"short readings are not used", {"Quil", "くい"}, "くいを使う", "くいを使う", 0},
      {"empty text", {"Kubernetes"}, "", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(correct_text(c.text, {c.entry}), (Corrected{c.corrected, c.count})) << c.label;
  }
}

TEST(CorrectText, EntriesApplyInOrderOnWhatTheEarlierLeft) {
  std::vector<TermEntry> entries = {{"Kubernetes"}, {"Kubernetes Engine"}};
  EXPECT_EQ(correct_text("kubernets engine", entries), (Corrected{"Kubernetes Engine", 2}));
}

TEST(CorrectText, ReachingTheLimitIsLoggedOncePerTerm) {
  quil::testing::LogCapture log("quil::asr::dict_correction");
  correct_text("Ester Ester Ester Ester", {{"Aster"}});
  EXPECT_TRUE(log.has("warning dict_correction: term 'Aster' reached max 3 replacements in one segment — stopping"))
      << log.text();
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(CorrectSegments, FixesTextsAndWordsKeepsTimingsAndCountsOnlyTexts) {
  std::vector<TranscriptSegment> segments = {
      {"Speaker 1", 0, 2, "kubernets の話", std::vector<WordTiming>{{"kubernets", 0, 1, "speaker_0"}, {"の話", 1, 2, "speaker_0"}}},
      {"Speaker 2", 2, 3, "はい", std::nullopt}};
  auto before = segments;
  quil::testing::LogCapture log("quil::asr::dict_correction");
  correct_segments(segments, {{"Kubernetes"}, {"AI"}});
  EXPECT_EQ(segments[0].text, "Kubernetes の話");
  EXPECT_EQ(segments[0].words->at(0).text, "Kubernetes");
  EXPECT_EQ(segments[0].words->at(0).start, 0);
  EXPECT_EQ(segments[1], before[1]);
  EXPECT_TRUE(log.has("info dict_correction: 1 substitution(s) applied across all segments")) << log.text();
}

TEST(CorrectSegments, OnlyShortTermsMeanNothingIsTouchedOrLogged) {
  std::vector<TranscriptSegment> segments = {{std::nullopt, 0, 1, "AJ and Al", std::nullopt}};
  quil::testing::LogCapture log("quil::asr::dict_correction");
  correct_segments(segments, {{"AI"}});
  EXPECT_EQ(segments[0].text, "AJ and Al");
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

}  // namespace
}  // namespace quil::asr::dict_correction_test
