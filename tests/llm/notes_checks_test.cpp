#include "llm/notes_checks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quil::llm {
namespace {

std::string repeated(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(TranscriptLength, CountsCharactersNotBytesAfterTrimming) {
  struct Case {
    std::string transcript;
    bool too_short;
  } cases[] = {
      {"\n\n" + repeated("議", 99) + "\n \u3000", true},
      {repeated("議", 100), false},  // 300 bytes, 100 characters
      {repeated("a", 99), true},
      {" " + repeated("a", 100) + " ", false},
      {"", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_transcript_too_short(c.transcript), c.too_short) << c.transcript.size();
}

TEST(InventedNotes, RefusalsAndEmptySummariesAreCaughtGoodNotesPass) {
  struct Case {
    const char* name;
    meetings::MeetingNotes notes;
    bool invented;
  } cases[] = {
      {"fine", {.summary = "予算を承認した。", .decisions = {{.content = "[D1] 予算承認"}}}, false},
      {"summary of spaces", {.summary = " \u3000\n"}, true},
      {"apology in the summary", {.summary = "申し訳ありませんが、文字起こしがありません。"}, true},
      {"refusal in the first decision",
       {.summary = "要約", .decisions = {{.content = "空文字列のみのため処理できません"}, {.content = "x"}}},
       true},
      {"refusal only in the second decision",
       {.summary = "要約", .decisions = {{.content = "承認"}, {.content = "空文字列のみ"}}},
       false},
      {"refusal in an action item is not examined",
       {.summary = "要約", .action_items = {{.task = "お手伝いできません"}}},
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_hallucinated_notes(c.notes), c.invented) << c.name;
}

TEST(NumberTokens, DigitRunsWithSeparatorsBetweenDigits) {
  struct Case {
    std::string_view text;
    std::vector<std::string> tokens;
  } cases[] = {
      {"予算は1,200万円、成長率3.5%", {"1200", "3.5"}},
      {"１２３件と7件", {"１２３", "7"}},  // full-width digits count
      {"v1.2.3, 10, and 5.", {"1.2.3", "10", "5"}},
      {"1,234.5と,5と1,", {"1234.5", "5", "1"}},
      {"数字なし", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_number_tokens(c.text), c.tokens) << c.text;
}

TEST(NumericFindings, ReportsNumbersTheTranscriptLacksInWalkOrder) {
  meetings::MeetingNotes notes{
      .title = "2026年度予算",
      .summary = "1,200万円で合意。3案を比較。",
      .decisions = {{.content = "[D1] 1200万円で発注", .context = "前年は900万円"}},
      .action_items = {{.task = "見積もりを15日までに送付", .description = "45件と2026年"}},
      .key_numbers = {{.value = "1200万", .context = "予算 ５"}},
      .discussions = {{.topic = "予算", .key_points = {"前年比120%", "目標130%"}}},
  };
  std::string transcript = "来期の予算は1,200万円でいきましょう。見積もりは15日までに。45件あります。";
  // Single ASCII digits are never reported; "120" counts as found inside "1200".
  EXPECT_EQ(find_numeric_hallucinations(notes, transcript), (std::vector<NumericFinding>{
                                                                {"title", "2026"},
                                                                {"action_items[0].description", "2026"},
                                                                {"decisions[0].context", "900"},
                                                                {"key_numbers[0].context", "５"},
                                                                {"discussions[0].key_points[1]", "130"},
                                                            }));
  EXPECT_EQ(find_numeric_hallucinations(notes, "2026 1200 900 15 45 ５ 130"), std::vector<NumericFinding>{});
}

TEST(EntityFilter, KeepsWhatTheTranscriptMemoOrRosterNames) {
  std::vector<meetings::Entity> entities = {
      {.name = "田中", .type = "person"},
      {.name = "  ACME  ", .type = "company"},
      {.name = "佐藤", .type = "person"},
      {.name = "Quil", .type = "product"},
      {.name = "quil", .type = "product"},
      {.name = "   ", .type = "person"},
      {.name = "架空商事", .type = "company"},
  };
  std::vector<std::string> roster = {"  佐藤  ", "Quil ", ""};
  auto kept = filter_hallucinated_entities(entities, "田中さんとACMEの件", roster, std::string("メモ: 架空商事"));
  EXPECT_EQ(kept, (std::vector<meetings::Entity>{entities[0], entities[1], entities[2], entities[3], entities[6]}));
  auto without_memo = filter_hallucinated_entities(entities, "田中さんとACMEの件", roster, std::nullopt);
  EXPECT_EQ(without_memo, (std::vector<meetings::Entity>{entities[0], entities[1], entities[2], entities[3]}));
}

}  // namespace
}  // namespace quil::llm
