#include "pipeline/user_speaker.hpp"

#include <gtest/gtest.h>

#include "support/app_data.hpp"
#include "support/temp_dir.hpp"

namespace quil::pipeline::testing {
namespace {

meetings::TranscriptSegment spoken(std::optional<std::string> speaker, double start, double end) {
  return {.speaker = std::move(speaker), .start_sec = start, .end_sec = end, .text = "x", .words = std::nullopt};
}

TEST(UserSpeakerTest, TheSpeakerMostInMicrophoneDominantWindowsAboveTwoTenths) {
  // 250 ms windows; 1.1 s to 1.6 s covers windows 4, 5 and 6.
  std::vector<float> dominance(10, -1.0f);
  dominance[4] = dominance[5] = dominance[6] = 0.3f;
  struct Case {
    std::string name;
    std::vector<meetings::TranscriptSegment> segments;
    std::vector<float> dominance;
    std::optional<std::string> user;
  } cases[] = {
      {"covered windows", {spoken("A", 1.1, 1.6), spoken("B", 0.0, 1.0)}, dominance, "A"},
      {"a mean of exactly 0.2 is not enough", {spoken("A", 0.0, 0.5)}, {0.2f, 0.2f}, std::nullopt},
      {"just above", {spoken("A", 0.0, 0.5)}, {0.2001f, 0.2001f}, "A"},
      {"the higher of two", {spoken("A", 0.0, 0.25), spoken("B", 0.25, 0.5)}, {0.5f, 0.9f}, "B"},
      {"a segment past the envelope adds nothing", {spoken("A", 5.0, 6.0)}, {0.9f}, std::nullopt},
      {"cut at the last window", {spoken("A", 0.0, 60.0)}, {0.9f, 0.9f}, "A"},
      {"unlabelled segments do not count", {spoken(std::nullopt, 0.0, 1.0)}, {0.9f}, std::nullopt},
      {"no envelope", {spoken("A", 0.0, 1.0)}, {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(identify_user_speaker(c.segments, c.dominance, 250), c.user) << c.name;
  EXPECT_EQ(identify_user_speaker(cases[0].segments, dominance, 0), std::nullopt) << "window length 0";
}

TEST(UserSpeakerTest, OnlyTheExactLabelIsRenamed) {
  std::vector<meetings::TranscriptSegment> segments = {spoken("Speaker 2", 0, 1), spoken("speaker 2", 1, 2),
                                                  spoken(std::nullopt, 2, 3), spoken("Speaker 2", 3, 4)};
  EXPECT_EQ(relabel_user_speaker(segments, "Speaker 2"), 2u);
  EXPECT_EQ(segments[0].speaker, "あなた");
  EXPECT_EQ(segments[1].speaker, "speaker 2");
  EXPECT_EQ(segments[2].speaker, std::nullopt);
}

TEST(UserSpeakerTest, TheSidecarNeedsBothKeys) {
  quil::testing::TempDir dir;
  auto recording = dir.path() / "m-1.wav";
  struct Case {
    std::string content;
    bool read;
  } cases[] = {
      {R"({"dominance":[0.5,-0.25],"window_ms":250,"extra":1})", true},
      {R"({"dominance":[0.5]})", false},
      {R"({"window_ms":250})", false},
      {R"({"dominance":"x","window_ms":250})", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    quil::testing::write_file(dir.path() / "m-1.spkdom.json", c.content);
    auto envelope = load_dominance_envelope(recording);
    EXPECT_EQ(envelope.has_value(), c.read) << c.content;
    if (envelope) {
      EXPECT_EQ(envelope->window_ms, 250u);
      EXPECT_EQ(envelope->dominance, (std::vector<float>{0.5f, -0.25f}));
    }
  }
  EXPECT_FALSE(load_dominance_envelope(dir.path() / "other.wav"));
}

}  // namespace
}  // namespace quil::pipeline::testing
