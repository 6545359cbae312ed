#include "meetings/transcript.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace quil::meetings {
namespace {

TEST(WordTimingJson, KeysInOrderAndSpeakerIdOnlyWhenPresent) {
  EXPECT_EQ(compact_json(to_json(WordTiming{"はい", 1.0, 1.25, "speaker_0"})),
            R"({"text":"はい","start":1.0,"end":1.25,"speaker_id":"speaker_0"})");
  EXPECT_EQ(compact_json(to_json(WordTiming{"了解", 2.5, 3.0, std::nullopt})),
            R"({"text":"了解","start":2.5,"end":3.0})");
}

TEST(TranscriptSegmentJson, SpeakerAlwaysWrittenWordsOnlyWhenPresent) {
  TranscriptSegment bare{std::nullopt, 10.0, 11.5, "こんにちは", std::nullopt};
  EXPECT_EQ(compact_json(to_json(bare)), R"({"speaker":null,"start_sec":10.0,"end_sec":11.5,"text":"こんにちは"})");

  TranscriptSegment full{"Speaker 1", 0.0, 2.0, "はい 了解",
                         std::vector<WordTiming>{{"はい", 0.0, 0.5, "speaker_0"}, {"了解", 0.6, 2.0, std::nullopt}}};
  EXPECT_EQ(compact_json(to_json(full)),
            R"({"speaker":"Speaker 1","start_sec":0.0,"end_sec":2.0,"text":"はい 了解","words":[)"
            R"({"text":"はい","start":0.0,"end":0.5,"speaker_id":"speaker_0"},{"text":"了解","start":0.6,"end":2.0}]})");
}

TEST(WordTimingRead, RequiredAndOptionalKeys) {
  struct Case {
    const char* json;
    std::optional<WordTiming> word;  // nullopt: the read fails with error
    const char* error;
  } cases[] = {
      {R"({"text":"a","start":1,"end":2})", WordTiming{"a", 1.0, 2.0, std::nullopt}, ""},
      {R"({"text":"a","start":0.5,"end":2,"speaker_id":null})", WordTiming{"a", 0.5, 2.0, std::nullopt}, ""},
      {R"({"extra":[1],"speaker_id":"speaker_3","end":2,"start":1,"text":"a"})",
       WordTiming{"a", 1.0, 2.0, "speaker_3"}, ""},
      {R"({"text":"a","start":1})", std::nullopt, "missing field `end`"},
      {R"({"start":1,"end":2})", std::nullopt, "missing field `text`"},
      {R"({"text":"a","end":2})", std::nullopt, "missing field `start`"},
      {R"({"text":1,"start":1,"end":2})", std::nullopt, "invalid type: field `text` expects a string"},
      {R"({"text":"a","start":"1","end":2})", std::nullopt, "invalid type: field `start` expects a number"},
      {R"({"text":"a","start":1,"end":2,"speaker_id":0})", std::nullopt,
       "invalid type: field `speaker_id` expects a string or null"},
      {R"("a")", std::nullopt, "invalid type: expected a word object"},
  };
  for (const auto& c : cases) {
    auto read = word_timing_from_json(nlohmann::json::parse(c.json));
    if (c.word) {
      ASSERT_TRUE(read) << c.json << ": " << read.error();
      EXPECT_EQ(*read, *c.word) << c.json;
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error(), c.error) << c.json;
    }
  }
}

TEST(WordTimingRead, ParsingStoredTextRefusesWhatTheRecordCannotHold) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"not json", "invalid JSON"},
      {R"({"text":"a","start":1,"end":2})", "invalid type: expected an array of words"},
      {R"([{"text":"a","start":1,"end":2},{"text":"b","start":1}])", "missing field `end`"},
      {R"([{"text":"a","start":1,"end":2,"text":"b"}])", "duplicate field `text`"},
      {R"([1])", "invalid type: expected a word object"},
  };
  for (const auto& c : cases) {
    auto read = parse_word_timings(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
  // The same key in two different objects is no repeat.
  auto ok = parse_word_timings(R"([{"text":"a","start":1,"end":2,"x":{"text":1}},{"text":"b","start":2,"end":3}])");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->size(), 2u);
}

TEST(WordTimingRead, WrittenListReadsBackEqual) {
  std::vector<WordTiming> words = {{"見積もり", 0.0, 0.75, "speaker_0"},
                                   {"を", 0.75, 0.8, std::nullopt},
                                   {"\"quoted\"", 1e-3, 12345.678901, "speaker_12"}};
  auto read = parse_word_timings(compact_json(to_json(words)));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, words);
  auto empty = parse_word_timings(compact_json(to_json(std::vector<WordTiming>{})));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(SegmentsFromTimedTexts, OffsetAddedAndMissingEndsFilled) {
  auto segments = segments_from_timed_texts({{"一", 0, 1500}, {"二", 2000, 0}, {"", 3000, 0}}, 10, 5);
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0], (TranscriptSegment{std::nullopt, 10.0, 11.5, "一", std::nullopt}));
  EXPECT_EQ(segments[1], (TranscriptSegment{std::nullopt, 12.0, 12.0, "二", std::nullopt}));
  EXPECT_EQ(segments[2], (TranscriptSegment{std::nullopt, 13.0, 15.0, "", std::nullopt}));
  EXPECT_TRUE(segments_from_timed_texts({}, 10, 5).empty());
}

TEST(DefaultModelDir, HomeThenUserProfileThenTheCurrentFolder) {
  quil::testing::ScopedEnv env;
  env.set("HOME", "/h");
  env.set("USERPROFILE", "/u");
  EXPECT_EQ(default_model_dir(), std::filesystem::path("/h/.quil/models"));
  env.unset("HOME");
  EXPECT_EQ(default_model_dir(), std::filesystem::path("/u/.quil/models"));
  env.unset("USERPROFILE");
  EXPECT_EQ(default_model_dir(), std::filesystem::path("./.quil/models"));
}

}  // namespace
}  // namespace quil::meetings
