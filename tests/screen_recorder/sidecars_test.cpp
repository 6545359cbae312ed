#include "screen_recorder/sidecars.hpp"

#include <gtest/gtest.h>

#include "screen_recorder/screen_text.hpp"
#include "support/app_data.hpp"

namespace quil::screen_recorder {
namespace {

class SidecarsTest : public ::testing::Test {
 protected:
  std::filesystem::path recording() const { return data_.recordings_dir() / "m-1.wav"; }
  void names_file(std::string_view content) {
    quil::testing::write_file(data_.video_dir() / "m-1.ocr-names.jsonl", content);
  }
  void text_file(std::string_view content) {
    quil::testing::write_file(data_.video_dir() / "m-1.screen-text.jsonl", content);
  }
  quil::testing::AppDataDir data_;
};

TEST_F(SidecarsTest, NamesLinesAreReadOneByOneAndBadOnesSkipped) {
  names_file(
      "{\"t_ms\":1000,\"items\":[{\"t\":\"佐藤\",\"hl\":0.5,\"x\":0.1,\"y\":0.2,\"w\":0.3,\"h\":0.4},{\"t\":\"鈴木\"}]}\r\n"
      "\n   \n"
      "{\"t_ms\":1234.0,\"items\":[]}\n"
      "{\"t_ms\":2000,\"items\":[{\"t\":\"x\",\"hl\":null}]}\n"
      "{\"t_ms\":3000,\"items\":[]} trailing\n"
      "{\"t_ms\":-5,\"items\":[],\"extra\":true}\n"
      "{\"items\":[]}\n"
      "{\"t_ms\":1,\"t_ms\":2,\"items\":[]}\n"
      "[7000,[{\"t\":\"田中\",\"hl\":1}]]\n"
      "{\"t_ms\":8000,\"items\":[{\"t\":\"半端");
  auto rows = load_ocr_names_sidecar(recording());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].t_ms, 1000);
  ASSERT_EQ((*rows)[0].items.size(), 2u);
  EXPECT_EQ((*rows)[0].items[0].t, "佐藤");
  EXPECT_FLOAT_EQ((*rows)[0].items[0].hl, 0.5f);
  EXPECT_EQ((*rows)[0].items[1].hl, 0.0f) << "hl absent: 0";
  EXPECT_EQ((*rows)[1].t_ms, -5);
  EXPECT_TRUE((*rows)[1].items.empty());
  EXPECT_EQ((*rows)[2].t_ms, 7000);
  EXPECT_EQ((*rows)[2].items[0].t, "田中");
}

TEST_F(SidecarsTest, AFileWithoutAValidLineOrNotUtf8IsAbsent) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
  } cases[] = {
      {"missing", std::nullopt},
      {"blank lines only", "\n \t\n\r\n"},
      {"no valid line", "not json\n{\"text\":\"no time\"}\n"},
      {"one invalid byte", "{\"t_ms\":1,\"text\":\"ok\"}\n{\"t_ms\":2,\"text\":\"\xff\"}\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(data_.video_dir() / "m-1.screen-text.jsonl");
    if (c.content) text_file(*c.content);
    EXPECT_FALSE(load_screen_text_sidecar(recording())) << c.name;
  }
  text_file("{\"t_ms\":1,\"text\":\"ok\"}\n");
  EXPECT_FALSE(load_screen_text_sidecar("m-1.wav")) << "a path without a folder";
  auto rows = load_screen_text_sidecar(recording());
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].text, "ok");
  EXPECT_EQ((*rows)[0].conf, 0.0f) << "conf absent: 0";
}

TEST(ScreenTimeStamp, MinutesAreNotWrappedAndNegativeTimesAreZero) {
  EXPECT_EQ(screen_time_stamp(-200), "[00:00]");
  EXPECT_EQ(screen_time_stamp(65'000), "[01:05]");
  EXPECT_EQ(screen_time_stamp(3'665'000), "[61:05]");
  EXPECT_EQ(screen_time_stamp(3'725'999), "[62:05]");
}

std::vector<ScreenTextRow> screen_rows(std::initializer_list<std::pair<int64_t, std::string>> rows) {
  std::vector<ScreenTextRow> out;
  for (const auto& [t, text] : rows) out.push_back({t, text, 0.9f});
  return out;
}

TEST(BuildScreenTextContext, NearDuplicatesOfTheLastKeptStateAreDropped) {
  auto rows = screen_rows({{0, "売上 報告\n第3四半期"},
                           {10'000, "売上  報告 第3四半期"},  // same after folding white space
                           {20'000, "   \n "},                  // blank: dropped, not compared with
                           {30'000, "来期の計画"},
                           {40'000, "売上 報告 第3四半期"},  // as two rows back: kept again
                           {50'000, "A"},
                           {60'000, "A"},  // one letter, identical: dropped
                           {70'000, "B"}});
  auto context = build_screen_text_context(rows, 6000);
  EXPECT_EQ(context.text,
            "[00:00] 売上 報告 第3四半期\n[00:30] 来期の計画\n[00:40] 売上 報告 第3四半期\n[00:50] A\n[01:10] B");
  EXPECT_EQ(context.frames_total, 8u);
  EXPECT_EQ(context.frames_kept, 5u);
  EXPECT_EQ(context.chars_kept, 11u + 5u + 11u + 1u + 1u);
  EXPECT_GE(bigram_similarity("会議の資料を確認", "会議の資料を確認。"), kScreenTextSimilarityLimit);
  EXPECT_LT(bigram_similarity("会議の資料", "全く別の画面"), kScreenTextSimilarityLimit);
}

TEST(BuildScreenTextContext, TheBudgetHalvesEntriesThenCutsTheLastOne) {
  std::vector<ScreenTextRow> rows;
  const char* letters = "abcdefghij";
  for (int i = 0; i < 10; ++i) rows.push_back({i * 1000, std::string(700, letters[i]), 0});
  auto thinned = build_screen_text_context(rows, 6000);
  EXPECT_EQ(thinned.frames_kept, 5u);
  EXPECT_EQ(thinned.chars_kept, 3500u);
  ASSERT_TRUE(thinned.text);
  for (char kept : std::string("acegi")) EXPECT_NE(thinned.text->find(std::string(700, kept)), std::string::npos);
  EXPECT_EQ(thinned.text->find('b'), std::string::npos);

  auto cut = build_screen_text_context(screen_rows({{0, std::string(9000, 'z')}}), 6000);
  EXPECT_EQ(cut.text, "[00:00] " + std::string(6000, 'z'));
  EXPECT_EQ(cut.chars_kept, 6000u);

  auto nothing = build_screen_text_context(screen_rows({{0, " "}}), 6000);
  EXPECT_EQ(nothing.text, std::nullopt);
  EXPECT_EQ(nothing.frames_total, 1u);
  EXPECT_EQ(nothing.frames_kept, 0u);
}

}  // namespace
}  // namespace quil::screen_recorder
