#include "type_mode/transcript.hpp"

#include <gtest/gtest.h>

namespace quil::type_mode {
namespace {

TEST(TranscriptAccumulator, SettledResultsAreAppendedWholeLessALongRepeatedSeam) {
  struct Case {
    const char* committed;
    const char* final_text;
    const char* merged;
  } cases[] = {
      {"", "今日は", "今日は"},
      {"今日は", "今日は晴れ", "今日は晴れ"},        // the service repeated three characters
      {"明日の会議", "の会議の資料", "明日の会議の資料"},
      {"はは", "はい", "はははい"},                  // one shared character may be speech
      {"ABC", "CDE", "ABCCDE"},
      {"AB", "CD", "ABCD"},
      {"ABCD", "BCD", "ABCD"},                       // a settled text that only repeats
      {"今日は", "", "今日は"},
  };
  for (const auto& c : cases) {
    TranscriptAccumulator acc;
    if (*c.committed) acc.update(c.committed, true);
    acc.update("途中", false);
    acc.update(c.final_text, true);
    EXPECT_EQ(acc.committed(), c.merged) << c.committed << " + " << c.final_text;
    EXPECT_EQ(acc.partial(), "") << "a settled result empties the partial text";
  }
}

TEST(TranscriptAccumulator, PartialResultsOnlyReplaceThePartialText) {
  TranscriptAccumulator acc;
  acc.update("今日は", true);
  const auto before = acc.last_update();
  acc.update("いい", false);
  acc.update("いい天気", false);
  EXPECT_EQ(acc.committed(), "今日は");
  EXPECT_EQ(acc.live(), "今日はいい天気");
  EXPECT_GE(acc.last_update(), before);
  acc.update(asr::TranscriptResult{.text = "いい天気です", .is_final = true});
  EXPECT_EQ(acc.live(), "今日はいい天気です");
  acc.reset();
  EXPECT_EQ(acc.live(), "");
}

TEST(LlmGuards, SkipShortTextAndNoiseMarkersAndSpotRefusals) {
  struct Case {
    const char* text;
    bool skip;
  } skips[] = {{"", true},           {"はい", true},        {"  テスト  ", true},  {" (noise) ", true},
               {"\u3000(silence)\n", true}, {"(音楽)", true}, {"(Noise)", false}, {"了解しました", false},
               {"(laughter)", true}, {"(効果音)", true}};
  for (const auto& c : skips) EXPECT_EQ(should_skip_llm(c.text), c.skip) << c.text;

  EXPECT_TRUE(looks_like_hallucination("申し訳ありませんが、入力がありません"));
  EXPECT_TRUE(looks_like_hallucination("この関数は処理できる量を増やします"));
  EXPECT_FALSE(looks_like_hallucination("明日の会議は十時からです。"));
}

TEST(LlmGuards, TranslationFragmentNamesTheLanguageTwice) {
  EXPECT_EQ(translate_rule_fragment_for("off"), "");
  EXPECT_EQ(translate_rule_fragment_for(""), "");
  EXPECT_EQ(translate_rule_fragment_for("English"),
            "\n\n## 出力言語（Speak-and-Translate、動的設定）\n"
            "- 整形結果は元の言語のまま出力せず、English のネイティブスピーカーが書いたように自然なEnglishに翻訳して出力する\n"
            "- 原文の意味・トーン・敬語レベルを保持する\n"
            "- 翻訳の説明・注記・原文併記は不要。翻訳結果のみを返す");
}

}  // namespace
}  // namespace quil::type_mode
