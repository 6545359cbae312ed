#include "asr/stitch.hpp"

#include <gtest/gtest.h>

namespace quil::asr::stitch_test {
namespace {

ScribeWord said(std::string text, double start, double end, std::string speaker) {
  return ScribeWord{std::move(text), start, end, "word", std::move(speaker)};
}

ChunkOutput chunk(size_t index, double offset, std::vector<ScribeWord> words) {
  return ChunkOutput{"text", std::move(words), index, offset, offset + 3600, false};
}

ChunkOutput failed(size_t index, double offset) { return ChunkOutput{"", {}, index, offset, offset + 3600, true}; }

struct Expected {
  std::optional<std::string> speaker;
  std::string text;
  double start;
  double end;
};

void expect_segments(const std::vector<meetings::TranscriptSegment>& got, const std::vector<Expected>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].speaker, want[i].speaker) << i;
    EXPECT_EQ(got[i].text, want[i].text) << i;
    EXPECT_NEAR(got[i].start_sec, want[i].start, 1e-9) << i;
    EXPECT_NEAR(got[i].end_sec, want[i].end, 1e-9) << i;
  }
}

// Chunk 0 and chunk 1 share [3585, 3600). In the shared audio the second
// chunk calls the first chunk's speaker_0 "speaker_1" and the other way round.
ChunkOutput first_chunk() {
  return chunk(0, 0,
               {said("A", 0, 1, "speaker_0"), said("B", 3586, 3590, "speaker_0"), said("C", 3591, 3592, "speaker_1"),
                said("X", 3592, 3592.8, "speaker_1")});
}
ChunkOutput second_chunk() {
  return chunk(1, 3585,
               {said("b", 1, 5, "speaker_1"), said("c", 6, 7, "speaker_0"), said("x", 7, 7.8, "speaker_0"),
                said("Y", 7.1, 7.9, "speaker_0"), said("Z", 20, 21, "speaker_1")});
}

TEST(StitchChunks, SwappedLabelsAreMatchedAndTheOverlapIsCutInItsMiddle) {
  auto segments = stitch_chunks({first_chunk(), second_chunk()}, 15.0);
  // X (midpoint 3592.4) comes from the first chunk, x (3592.4) is dropped
  // from the second, Y (3592.5) is kept from it.
  expect_segments(segments, {{"Speaker 1", "AB", 0, 3590},
                             {"Speaker 2", "CXY", 3591, 3592.9},
                             {"Speaker 1", "Z", 3605, 3606}});
  ASSERT_TRUE(segments[2].words);
  EXPECT_EQ(segments[2].words->at(0).speaker_id, "speaker_0") << "the recording-wide id, not the chunk's speaker_1";
  EXPECT_EQ(segments[1].words->size(), 3u);
}

TEST(StitchChunks, ThreeChunksCarryTheNumbersAlongAndNewVoicesGetNewNumbers) {
  // The third chunk hears the second chunk's speaker_1 (recording speaker 1)
  // as speaker_2, and a voice nobody heard before as speaker_0.
  auto third = chunk(2, 7170,
                     {said("n", 0.5, 1.0, "speaker_0"), said("m", 2, 6, "speaker_2"), said("W", 30, 31, "speaker_2"),
                      said("V", 40, 41, "speaker_0")});
  auto second = second_chunk();
  second.words.push_back(said("s", 3586, 3590, "speaker_1"));  // 7171-7175 in the recording
  auto segments = stitch_chunks({first_chunk(), second, third}, 15.0);
  expect_segments(segments, {{"Speaker 1", "AB", 0, 3590},
                             {"Speaker 2", "CXY", 3591, 3592.9},
                             {"Speaker 1", "ZsW", 3605, 7201},
                             {"Speaker 3", "V", 7210, 7211}});
}

TEST(StitchChunks, AFailedChunkBreaksTheSpeakerChainAndDropsNothingAtTheGap) {
  auto late = chunk(2, 7170, {said("p", 0, 1, "speaker_0"), said("q", 2, 3, "speaker_1")});
  auto early = chunk(0, 0, {said("e", 3590, 3599, "speaker_0")});  // would be cut at 3592.5 beside a good chunk
  auto segments = stitch_chunks({early, failed(1, 3585), late}, 15.0);
  expect_segments(segments, {{"Speaker 1", "e", 3590, 3599}, {"Speaker 2", "p", 7170, 7171}, {"Speaker 3", "q", 7172, 7173}});
}

TEST(StitchChunks, OneGoodChunkKeepsItsOwnLabelsAndNoneGivesNothing) {
  auto only = chunk(1, 3585, {said("a", 0, 1, "speaker_0"), said("b", 1, 2, "speaker_1")});
  auto segments = stitch_chunks({failed(0, 0), only, failed(2, 7170)}, 15.0);
  EXPECT_EQ(segments, segments_from_words(only.words, only.text, 3585, 3585 + 3600));
  expect_segments(segments, {{"Speaker 1", "a", 3585, 3586}, {"Speaker 2", "b", 3586, 3587}});
  EXPECT_TRUE(stitch_chunks({}, 15.0).empty());
  EXPECT_TRUE(stitch_chunks({failed(0, 0), failed(1, 3585)}, 15.0).empty());
}

TEST(StitchChunks, UntimedItemsAreKeptFromBothChunksAndTextWithoutItemsGivesNothing) {
  auto a = chunk(0, 0, {said("a", 3590, 3591, "speaker_0"), ScribeWord{"!", std::nullopt, std::nullopt, "word", "speaker_0"}});
  auto b = chunk(1, 3585,
                 {said("a'", 5, 6, "speaker_0"), ScribeWord{"?", std::nullopt, std::nullopt, "word", "speaker_0"},
                  said("b", 10, 11, "speaker_0")});
  auto segments = stitch_chunks({a, b}, 15.0);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].text, "a!?b");
  EXPECT_EQ(segments[0].speaker, "Speaker 1") << "both chunks' speaker_0 talk at the same time in the window";

  EXPECT_TRUE(stitch_chunks({chunk(0, 0, {}), chunk(1, 3585, {})}, 15.0).empty());
}

TEST(OverlapIntervals, OnlyTimedSpokenWordsWithASpeakerWhoseMidpointIsInTheWindow) {
  auto c = chunk(1, 100, {said("a", 0, 2, "speaker_0"), said("b", 14, 16, "speaker_0"),
                          ScribeWord{" ", 1, 2, "spacing", "speaker_1"}, ScribeWord{"c", 3, std::nullopt, "word", "speaker_1"}});
  auto intervals = overlap_intervals(c, 100, 115);
  ASSERT_EQ(intervals.size(), 1u);
  EXPECT_EQ(intervals.at("speaker_0"), (std::vector<std::pair<double, double>>{{100, 102}}));
}

}  // namespace
}  // namespace quil::asr::stitch_test
