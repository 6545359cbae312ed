#include "screen_recorder/speaker_ocr.hpp"

#include <gtest/gtest.h>

namespace quil::screen_recorder {
namespace {

meetings::TranscriptSegment ocr_turn(std::optional<std::string> speaker, double start, double end) {
  return {.speaker = std::move(speaker), .start_sec = start, .end_sec = end, .text = "…", .words = std::nullopt};
}

OcrNamesRow ocr_seen_at(int64_t t_ms, std::vector<OcrItem> items) { return {t_ms, std::move(items)}; }

// The candidates of one speaker as "name score sightings" lines.
std::vector<std::string> ocr_names_of(const SpeakerCandidates& result, const std::string& speaker) {
  for (const auto& [label, candidates] : result) {
    if (label != speaker) continue;
    std::vector<std::string> out;
    for (const auto& c : candidates) out.push_back(c.name + " " + std::to_string(c.score).substr(0, 4) + " " + std::to_string(c.sightings));
    return out;
  }
  return {};
}

TEST(SplitParticipants, OnlyTheAsciiCommaSeparates) {
  EXPECT_EQ(split_participants(" 佐藤, 鈴木 ,,佐藤,"), (std::vector<std::string>{"佐藤", "鈴木", "佐藤"}));
  EXPECT_EQ(split_participants("佐藤、鈴木，田中"), std::vector<std::string>{"佐藤、鈴木，田中"});
  EXPECT_TRUE(split_participants("").empty());
}

TEST(CorrelateSpeakersWithOcr, SightingsWithinTheWidenedTurnAreCredited) {
  // Speaker A talks from 10 s to 20 s: sightings from 8.5 s to 21.5 s count.
  std::vector<meetings::TranscriptSegment> segments = {ocr_turn("A", 10.0, 20.0), ocr_turn("あなた", 30.0, 40.0), ocr_turn(std::nullopt, 50.0, 60.0)};
  std::vector<OcrNamesRow> rows = {
      ocr_seen_at(8'500, {{"Edge Early", 0.3f}}), ocr_seen_at(8'499, {{"Too Early", 0.9f}}),
      ocr_seen_at(21'500, {{"Edge Early", 0.3f}}), ocr_seen_at(21'501, {{"Too Late", 0.9f}}),
      ocr_seen_at(15'000, {{"Dim", 0.14f}, {"Dim", 0.14f}, {"Dim", 0.14f}, {"Dim", 0.14f}, {"Dim", 0.14f}}),
      ocr_seen_at(15'000, {{"Low", 0.15f}, {"Low", 0.15f}, {"Low", 0.15f}, {"Low", 0.15f}}),
      ocr_seen_at(16'000, {{"x", 0.9f}, {std::string(25, 'L'), 0.9f}, {std::string(24, 'M'), 0.9f}}),
      ocr_seen_at(35'000, {{"Mine", 0.9f}}), ocr_seen_at(55'000, {{"Nobody", 0.9f}}),
  };
  auto result = correlate_speakers_with_ocr(segments, rows, "あなた", std::nullopt, {});
  ASSERT_EQ(result.size(), 1u) << "the user's and unlabelled turns get nothing";
  EXPECT_EQ(ocr_names_of(result, "A"),
            (std::vector<std::string>{std::string(24, 'M') + " 0.90 1", "Edge Early 0.60 2", "Low 0.60 4"}));
}

TEST(CorrelateSpeakersWithOcr, OnScreenTextIsCreditedToTheMatchingParticipant) {
  std::vector<meetings::TranscriptSegment> segments = {ocr_turn("Speaker 1", 0.0, 5.0), ocr_turn("Speaker 2", 10.0, 15.0)};
  std::vector<std::string> participants = {"田中 太郎", "田中 花子", "Alice Smith", "佐藤、鈴木"};
  std::vector<OcrNamesRow> rows = {
      ocr_seen_at(1'000, {{"田中太郎 (司会)", 0.7f}}),  // the whole name and a role
      ocr_seen_at(2'000, {{"田中", 0.7f}}),             // both 田中 begin so: the first listed
      ocr_seen_at(11'000, {{"ALICE SMITH", 0.4f}, {"ＡＬＩＣＥ", 0.9f}}),
      ocr_seen_at(12'000, {{"alice smith", 0.4f}}),
      ocr_seen_at(13'000, {{"佐藤", 0.9f}}),  // a part of the one name "佐藤、鈴木"
  };
  auto result = correlate_speakers_with_ocr(segments, rows, "あなた", std::nullopt, participants);
  EXPECT_EQ(ocr_names_of(result, "Speaker 1"), std::vector<std::string>{"田中 太郎 1.40 2"});
  EXPECT_EQ(ocr_names_of(result, "Speaker 2"),
            (std::vector<std::string>{"ＡＬＩＣＥ 0.90 1", "佐藤、鈴木 0.90 1", "Alice Smith 0.80 2"}));
}

TEST(CorrelateSpeakersWithOcr, TheThreeBestOfManyAndNothingBelowTheMinimum) {
  std::vector<meetings::TranscriptSegment> segments = {ocr_turn("A", 0.0, 5.0), ocr_turn("B", 10.0, 15.0)};
  std::vector<OcrNamesRow> rows = {
      ocr_seen_at(1'000, {{"N1", 0.61f}, {"N2", 0.9f}, {"N3", 0.7f}, {"N4", 0.8f}, {"N5", 0.65f}}),
      ocr_seen_at(11'000, {{"Weak", 0.5f}}),
  };
  auto result = correlate_speakers_with_ocr(segments, rows, "あなた", std::nullopt, {});
  EXPECT_EQ(ocr_names_of(result, "A"), (std::vector<std::string>{"N2 0.90 1", "N4 0.80 1", "N3 0.70 1"}));
  ASSERT_EQ(result.size(), 1u) << "B has no name at 0.6 or more";
}

}  // namespace
}  // namespace quil::screen_recorder
