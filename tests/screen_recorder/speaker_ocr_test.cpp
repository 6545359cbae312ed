#include "screen_recorder/speaker_ocr.hpp"

#include <gtest/gtest.h>

#include "meetings/segments.hpp"
#include "screen_recorder/commands.hpp"
#include "security/encryption.hpp"
#include "shell/core.hpp"
#include "support/app_data.hpp"
#include "support/broken_lock.hpp"
#include "support/meeting_rows.hpp"
#include "support/sql.hpp"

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

// The page command over a stored meeting: its audio path leads to the
// sidecar in recordings/video, its segments and participants come from the
// store.
class OcrCandidatesCommand : public ::testing::Test {
 protected:
  static constexpr const char* kId = "5f0c2a9e-1b7d-4e3f-9a6c-2d8e4b1f7a30";
  void SetUp() override {
    register_commands(table_);
    app_.manage_new<db::DbState>(quil::testing::open_store(data_.path()));
    quil::testing::insert_meeting_row(conn(), {.id = kId, .audio_path = data_.audio_file(kId)});
    quil::testing::exec(conn(), fmt::format("UPDATE meetings SET participants = '田中 太郎, Bob' WHERE id = '{}'", kId));
    quil::testing::write_file(data_.video_dir() / (std::string(kId) + ".ocr-names.jsonl"),
                              "{\"t_ms\":1000,\"items\":[{\"t\":\"田中太郎\",\"x\":0.1,\"y\":0.1,\"w\":0.1,\"h\":0.1,\"hl\":0.6}]}\n"
                              "{\"t_ms\":3000,\"items\":[{\"t\":\"田中 太郎\",\"hl\":0.25},{\"t\":\"BOB\",\"hl\":0.7}]}\n"
                              "{\"t_ms\":20000,\"items\":[{\"t\":\"Bob\",\"hl\":0.9}]}\n");
  }
  Reply call(nlohmann::json args) {
    CallContext context(app_, "get_ocr_speaker_candidates", args);
    try {
      return table_.find("get_ocr_speaker_candidates")->handler(context);
    } catch (const ArgError& e) {
      return std::unexpected(e.text);
    }
  }
  db::Connection& conn() { return app_.try_state<db::DbState>()->lock().value().get(); }
  void store_turns(const std::vector<meetings::TranscriptSegment>& turns) {
    auto stored = meetings::insert_segments(conn(), kId, turns);
    ASSERT_TRUE(stored) << stored.error();
  }

  quil::testing::AppDataDir data_;
  shell::App app_;
  CommandTable table_;
};

TEST_F(OcrCandidatesCommand, AStoredMeetingsSpeakersGetTheNamesSeenWhileTheySpoke) {
  store_turns({ocr_turn("Speaker 1", 0.5, 2.0), ocr_turn("あなた", 2.5, 4.0), ocr_turn("Speaker 2", 18.0, 21.0)});
  auto reply = call({{"meetingId", kId}});
  ASSERT_TRUE(reply) << reply.error();
  // Speaker 1's window (-1 s to 3.5 s) holds the rows at 1 s and 3 s.
  EXPECT_EQ(reply->dump(),
            R"([["Speaker 1",[{"name":"田中 太郎","score":0.85,"sightings":2},{"name":"Bob","score":0.7,"sightings":1}]],)"
            R"(["Speaker 2",[{"name":"Bob","score":0.9,"sightings":1}]]])")
      << "scores are written as the shortest text of their 32-bit value";
}

TEST_F(OcrCandidatesCommand, EncryptedSpeakerLabelsAreComparedAndAnsweredInClear) {
  ASSERT_TRUE(security::migrate_encryption_columns(conn()));
  auto key = db::EncryptionKey::generate();
  ASSERT_TRUE(key);
  security::install_field_key(conn(), std::move(*key));
  store_turns({ocr_turn("Speaker 1", 0.5, 2.0)});
  ASSERT_EQ(quil::testing::scalar(conn(), "SELECT count(*) FROM segments WHERE speaker = 'Speaker 1'"), "0");
  auto reply = call({{"meetingId", kId}});
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_EQ(reply->size(), 1u);
  EXPECT_EQ((*reply)[0][0], "Speaker 1");
}

TEST_F(OcrCandidatesCommand, ATurnWithoutTimesLooksAroundTheStart) {
  // NULL times read as 0: the window runs from -1.5 s to 1.5 s and holds
  // only the row at 1 s.
  quil::testing::exec(conn(), fmt::format("INSERT INTO segments (meeting_id, speaker, start_sec, end_sec, text) "
                                          "VALUES ('{}', 'Speaker 1', NULL, NULL, NULL)", kId));
  auto reply = call({{"meetingId", kId}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->dump(), R"([["Speaker 1",[{"name":"田中 太郎","score":0.6,"sightings":1}]]])");
}

TEST_F(OcrCandidatesCommand, NothingToCorrelateAnswersAnEmptyList) {
  store_turns({ocr_turn("Speaker 1", 0.5, 2.0)});
  const std::string no_audio = "0d3b6f2a-8c1e-4a7b-9f5d-3e2c1b0a9d8e";
  quil::testing::insert_meeting_row(conn(), {.id = no_audio});
  const std::string no_sidecar = "7a1e9c3b-5d2f-4b8a-8e6c-1f0d2a3b4c5d";
  quil::testing::insert_meeting_row(conn(), {.id = no_sidecar, .audio_path = data_.audio_file(no_sidecar)});
  for (const std::string& id : {std::string("no-such-meeting"), no_audio, no_sidecar}) {
    SCOPED_TRACE(id);
    auto reply = call({{"meetingId", id}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, OrderedJson::array());
  }
}

TEST_F(OcrCandidatesCommand, StoreFailuresAnswerWithTheirStep) {
  quil::testing::exec(conn(), "DROP TABLE segments");
  auto no_segments = call({{"meetingId", kId}});
  ASSERT_FALSE(no_segments);
  EXPECT_EQ(no_segments.error().text(), "segments prepare: no such table: segments");
  EXPECT_FALSE(call(nlohmann::json::object())) << "meetingId is required";
  quil::testing::break_lock(*app_.try_state<db::DbState>());
  auto broken = call({{"meetingId", kId}});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("Lock error: ")) << broken.error();
}

}  // namespace
}  // namespace quil::screen_recorder
