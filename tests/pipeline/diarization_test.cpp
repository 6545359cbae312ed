#include "pipeline/diarization.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "pipeline_fixture.hpp"
#include "support/log_capture.hpp"

namespace quil::pipeline::testing {
namespace {

using Span = std::pair<double, double>;

// Two synthetic voices told apart by loudness: quiet windows are voice A,
// loud ones voice B.
std::expected<std::vector<float>, std::string> loudness_embedding(std::span<const float> window) {
  double sum = 0.0;
  for (float x : window) sum += std::abs(x);
  if (sum / window.size() < 0.2) return std::vector<float>{3.0f, 0.0f};  // scaled: the caller normalises
  return std::vector<float>{0.0f, 2.0f};
}

std::vector<int16_t> voices(std::initializer_list<std::pair<double, float>> parts) {
  std::vector<int16_t> out;
  for (auto [seconds, level] : parts) out.insert(out.end(), size_t(seconds * 16000), int16_t(level * 32767));
  return out;
}

TEST(DiarizationWindowsTest, ThreeSecondWindowsEveryOneAndAHalf) {
  struct Case {
    size_t samples;
    std::vector<Span> windows;
  } cases[] = {
      {7'999, {}},
      {8'000, {{0.0, 0.5}}},
      {46'400, {{0.0, 2.9}}},
      {60'000, {{0.0, 3.0}, {1.5, 3.75}}},
      {100'000, {{0.0, 3.0}, {1.5, 4.5}, {3.0, 6.0}, {4.5, 6.25}}},
      {72'000, {{0.0, 3.0}, {1.5, 4.5}, {3.0, 4.5}}},
  };
  for (const auto& c : cases) {
    std::vector<float> samples(c.samples, 0.5f);
    std::vector<Span> got;
    for (const auto& w : extract_windows(samples)) {
      got.emplace_back(w.start_sec, w.end_sec);
      EXPECT_EQ(w.samples.size(), size_t((w.end_sec - w.start_sec) * 16000 + 0.5));
    }
    EXPECT_EQ(got, c.windows) << c.samples;
  }
}

TEST(DiarizationClusterTest, JoinsAtSevenTenthsAndNamesNewVoicesFromSpeakerTwo) {
  std::vector<SpeakerCluster> clusters;
  EXPECT_EQ(assign_to_cluster(clusters, std::vector<float>{1.0f, 0.0f}), "Speaker 2");
  float at = 0.7f;
  EXPECT_EQ(assign_to_cluster(clusters, std::vector<float>{at, std::sqrt(1 - at * at)}), "Speaker 2");
  EXPECT_EQ(clusters[0].count, 2u);
  EXPECT_NEAR(clusters[0].centroid[0] * clusters[0].centroid[0] + clusters[0].centroid[1] * clusters[0].centroid[1],
              1.0f, 1e-6) << "the centroid stays unit length";
  // Far from the moved centroid and from nothing else: a new voice.
  EXPECT_EQ(assign_to_cluster(clusters, std::vector<float>{0.0f, -1.0f}), "Speaker 3");

  std::vector<SpeakerCluster> fresh = {{"Speaker 2", {1.0f, 0.0f}, 1}};
  float below = 0.6999f;
  EXPECT_EQ(assign_to_cluster(fresh, std::vector<float>{below, std::sqrt(1 - below * below)}), "Speaker 3");
}

TEST(DiarizationClusterTest, SilenceThresholdAndUnitEmbeddings) {
  EXPECT_LT(window_rms(std::vector<float>(100, 0.0029f)), kDiarSilenceRms);
  EXPECT_GE(window_rms(std::vector<float>(100, 0.003f)), kDiarSilenceRms);
  EXPECT_EQ(unit_embedding({3.0f, 4.0f}), (std::vector<float>{0.6f, 0.8f}));
  EXPECT_EQ(unit_embedding({0.0f, 0.0f}), (std::vector<float>{0.0f, 0.0f}));
}

TEST(DiarizationSegmentsTest, MergingAndMappingOntoTheTranscript) {
  std::vector<SpeakerSegment> windows = {
      {"Speaker 2", 0, 3}, {"Speaker 2", 1.5, 4.5}, {"Speaker 3", 3, 6}, {"Speaker 2", 20, 23}, {"Speaker 2", 30, 33}};
  auto merged = merge_consecutive_segments(windows);
  EXPECT_EQ(merged, (std::vector<SpeakerSegment>{{"Speaker 2", 0, 4.5}, {"Speaker 3", 3, 6}, {"Speaker 2", 20, 33}}));

  std::vector<meetings::TranscriptSegment> transcript = {
      {.speaker = "Speaker 1", .start_sec = 0, .end_sec = 2, .text = "a", .words = std::nullopt},
      {.speaker = std::nullopt, .start_sec = 3.5, .end_sec = 5.5, .text = "b", .words = std::nullopt},  // 1.0 vs 2.0
      {.speaker = "Speaker 1", .start_sec = 3.75, .end_sec = 5.25, .text = "tie", .words = std::nullopt},
      {.speaker = "Speaker 9", .start_sec = 10, .end_sec = 12, .text = "none", .words = std::nullopt},
  };
  map_speakers_to_transcript({{"Speaker 2", 0, 4.5}, {"Speaker 3", 4.5, 6}, {"Speaker 2", 20, 33}}, transcript);
  EXPECT_EQ(transcript[0].speaker, "Speaker 2");
  EXPECT_EQ(transcript[1].speaker, "Speaker 2") << "1.0 s against 1.0 s: the first";
  EXPECT_EQ(transcript[2].speaker, "Speaker 2");
  EXPECT_EQ(transcript[3].speaker, "Speaker 9") << "no overlap keeps the recogniser's label";
}

TEST(DiarizationTest, MonoRecordingsGetOneLabelPerVoice) {
  auto samples = voices({{6.0, 0.1f}, {3.0, 0.5f}, {3.0, 0.0f}});
  auto result = diarize_mono(loudness_embedding, samples, 16000);
  ASSERT_TRUE(result);
  // The window 4.5-7.5 s is mostly the loud voice.
  EXPECT_EQ(result->segments, (std::vector<SpeakerSegment>{{"Speaker 2", 0.0, 6.0}, {"Speaker 3", 4.5, 10.5}}));
  EXPECT_EQ(result->speakers, 2u);
  EXPECT_EQ(diarize_mono(loudness_embedding, samples, 44100).error(), "Diarization requires 16kHz audio, got 44100Hz");
}

TEST(DiarizationTest, TheFirstChannelOfAStereoRecordingIsSpeakerOne) {
  auto left = voices({{3.0, 0.1f}, {3.0, 0.0f}});
  auto right = voices({{3.0, 0.0f}, {3.0, 0.5f}});
  std::vector<int16_t> interleaved;
  for (size_t i = 0; i < left.size(); ++i) {
    interleaved.push_back(left[i]);
    interleaved.push_back(right[i]);
  }
  interleaved.push_back(7);  // an unpaired last sample is dropped
  auto result = diarize_stereo(loudness_embedding, interleaved, 16000);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->segments, (std::vector<SpeakerSegment>{
                                  {"Speaker 1", 0.0, 4.5}, {"Speaker 2", 1.5, 6.0}}));
  EXPECT_EQ(result->speakers, 2u);
}

class RunDiarizationTest : public PipelineTest {};

TEST_F(RunDiarizationTest, UsesTheModelInTheUsersModelFolderAndOtherwiseLeavesTheTranscript) {
  auto path = write_recording("m-1", voices({{6.0, 0.1f}, {3.0, 0.5f}}));
  std::vector<meetings::TranscriptSegment> transcript = {
      {.speaker = "Speaker 1", .start_sec = 0, .end_sec = 3, .text = "a", .words = std::nullopt},
      {.speaker = "Speaker 1", .start_sec = 7, .end_sec = 9, .text = "b", .words = std::nullopt}};
  auto original = transcript;
  quil::testing::LogCapture logs("quil::pipeline");
  run_diarization(runtime_, path, transcript);
  EXPECT_EQ(transcript, original);
  EXPECT_TRUE(logs.contains("ECAPA-TDNN model not found at " + (runtime_.model_dir / kSpeakerModelFile).string()));

  std::filesystem::create_directories(runtime_.model_dir);
  quil::testing::write_file(runtime_.model_dir / kSpeakerModelFile, "model");
  run_diarization(runtime_, path, transcript);
  EXPECT_EQ(transcript, original) << "the default seam has no model runtime";
  EXPECT_TRUE(logs.contains("Failed to initialise diarizer: unavailable"));

  std::filesystem::path opened;
  runtime_.services.open_speaker_model = [&opened](const std::filesystem::path& model) {
    opened = model;
    return std::expected<SpeakerEmbedder, std::string>(SpeakerEmbedder(loudness_embedding));
  };
  run_diarization(runtime_, path, transcript);
  EXPECT_EQ(opened, runtime_.model_dir / kSpeakerModelFile);
  EXPECT_EQ(transcript[0].speaker, "Speaker 2");
  EXPECT_EQ(transcript[1].speaker, "Speaker 3");
}

}  // namespace
}  // namespace quil::pipeline::testing
