#include "pipeline/post_processor.hpp"

#include <gtest/gtest.h>

#include "llm/provider.hpp"
#include "pipeline/entry.hpp"
#include "pipeline/transcription.hpp"
#include "pipeline_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace quil::pipeline::testing {
namespace {

using quil::testing::column;
using quil::testing::exec;
using quil::testing::FakeResponse;
using quil::testing::scalar;

const std::string kLong = "来期の予算配分について各部署からの要望を確認して優先順位を決めました";  // 33 characters

class ProcessMeetingTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    runtime_.services.generate_notes = [this](const NotesRequest& request) -> std::expected<GeneratedNotes, std::string> {
      requests_.push_back(request);
      if (!notes_) return std::unexpected(std::string("every engine failed"));
      return GeneratedNotes{*notes_, "gpt-terse/test-model"};
    };
    // Look at the store at the moment each event leaves.
    events_.on_event = [this](const std::string& event, const nlohmann::json& payload) {
      if (!payload.is_string()) return;
      auto c = conn();
      segments_at_[event + " " + payload.get<std::string>()] =
          scalar(c, "SELECT count(*) FROM segments WHERE meeting_id = '" + payload.get<std::string>() + "'");
    };
  }
  // Two speakers, two words each, one second a word: Speaker 1 from 0 s,
  // Speaker 2 from 2 s.
  void speech_says(const std::string& word) {
    speech_.on("POST", "/v1/speech-to-text",
               FakeResponse{.body = scribe_reply({{"speaker_0", word}, {"speaker_0", word}, {"speaker_1", "次に" + word},
                                                  {"speaker_1", word}})});
  }
  void run(const std::string& id = "m-1") {
    ASSERT_TRUE(process_recording(runtime_, id, ""));
    run_tasks();
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& e : events_.events()) names.push_back(e.substr(0, e.find(' ')));
    return names;
  }

  std::optional<llm::MeetingNotes> notes_;
  std::vector<NotesRequest> requests_;
  std::map<std::string, std::string> segments_at_;
};

TEST_F(ProcessMeetingTest, ARecordingBecomesAReadyMeetingWithTranscriptNotesTitleAndTags) {
  auto path = add_meeting("m-1");
  // The second voice is louder in the microphone: the user.
  std::vector<float> dominance(8, -0.5f);
  dominance.resize(16, 0.6f);
  quil::testing::write_file(data_.recordings_dir() / "m-1.spkdom.json",
                            nlohmann::json{{"dominance", dominance}, {"window_ms", 250}}.dump());
  {
    auto c = conn();
    exec(c, "UPDATE meetings SET user_notes = '持ち物: 資料' WHERE id = 'm-1'");
  }
  runtime_.services.find_calendar_event = [](auto) {
    return std::optional<CalendarMatch>(CalendarMatch{
        "ev-1", "週次定例", std::nullopt,
        {{"Sato@Example.COM", "佐藤", false}, {"boss@example.com", "鈴木", true}}});
  };
  notes_ = llm::MeetingNotes{};
  notes_->title = "  ";
  notes_->summary = "予算を決めた";
  notes_->tags = {"予算", " "};
  speech_says(kLong);

  run();

  EXPECT_EQ(status_of("m-1"), "ready");
  EXPECT_EQ(title_of("m-1"), "週次定例") << "blank notes title: the calendar event's";
  EXPECT_EQ(event_names(), (std::vector<std::string>{kEventStarted, kEventTranscribed, kEventNotesReady}));
  EXPECT_EQ(segments_at_[std::string(kEventTranscribed) + " m-1"], "2") << "announced once stored";
  auto c = conn();
  EXPECT_EQ(column(c, "SELECT speaker FROM segments WHERE meeting_id = 'm-1' ORDER BY start_sec"),
            (std::vector<std::string>{"Speaker 1", "あなた"}));
  EXPECT_EQ(scalar(c, "SELECT model FROM notes WHERE meeting_id = 'm-1'"), "gpt-terse/test-model");
  EXPECT_EQ(column(c, "SELECT t.name || '/' || mt.source FROM meeting_tags mt JOIN tags t ON t.id = mt.tag_id "
                      "WHERE mt.meeting_id = 'm-1'"),
            std::vector<std::string>{"予算/auto"});
  EXPECT_EQ(scalar(c, "SELECT participants || '|' || attendee_emails || '|' || organizer FROM meetings WHERE id = 'm-1'"),
            "佐藤, 鈴木|sato@example.com,boss@example.com|boss@example.com");
  EXPECT_EQ(notified_, std::vector<std::string>{"週次定例"});

  ASSERT_EQ(requests_.size(), 1u);
  const auto& in = requests_[0].input;
  EXPECT_EQ(in.transcript, "Speaker 1：" + kLong + kLong + "\nあなた：次に" + kLong + kLong);
  EXPECT_EQ(in.memo, "持ち物: 資料");
  EXPECT_EQ(in.duration_sec, 42u);
  EXPECT_EQ(requests_[0].user_id, "local");
}

TEST_F(ProcessMeetingTest, SilentAudioEndsErrorWithoutAskingAnyService) {
  struct Case {
    std::vector<int16_t> samples;
  } cases[] = {{{}}, {std::vector<int16_t>(16000, 29)}, {std::vector<int16_t>(16000, -29)}};
  int n = 0;
  for (const auto& k : cases) {
    std::string id = "m-s" + std::to_string(++n);
    auto path = write_recording(id, k.samples);
    auto c = conn();
    quil::testing::insert_meeting_row(c, {.id = id, .status = "processing", .audio_path = path});
    run(id);
    EXPECT_EQ(status_of(id), "error");
    EXPECT_EQ(title_of(id), kSilentAudioTitle);
    EXPECT_EQ(events_.events().back(),
              std::string(kEventNotesFailed) + R"( {"code":"empty_audio","meetingId":")" + id +
                  R"(","message":"録音された音声がありません（マイクの権限を確認してください）"})");
  }
  EXPECT_TRUE(speech_.requests().empty());
  EXPECT_TRUE(requests_.empty());
}

TEST_F(ProcessMeetingTest, UnusableTranscriptsEndErrorWithTheirCodeAndKeepTheSegments) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string title, code;
  } cases[] = {
      {"credits exhausted",
       [this] { speech_.on("POST", "/v1/speech-to-text", FakeResponse{.status = 402, .body = "{}"}); },
       "⚠️ ElevenLabs のクレジットが不足しています (プランをご確認ください)", "payment_required"},
      {"on-device mode",
       [this] {
         auto c = conn();
         exec(c, "INSERT OR REPLACE INTO preferences (key, value) VALUES ('default_asr_mode', '\"ondevice\"')");
       },
       kAsrFailedTitle, "unknown"},
      {"nothing recognised",
       [this] { speech_.on("POST", "/v1/speech-to-text", FakeResponse{.body = R"({"text":"  ","words":[]})"}); },
       kAsrFailedTitle, "unknown"},
      {"short speech", [this] { speech_says("はい"); }, kTooShortTranscriptTitle, "too_short"},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string id = "m-u" + std::to_string(++n);
    {
      auto c = conn();
      exec(c, "DELETE FROM preferences");
    }
    add_meeting(id);
    k.arrange();
    run(id);
    EXPECT_EQ(status_of(id), "error");
    EXPECT_EQ(title_of(id), k.title);
    std::string message = k.title.substr(std::string("⚠️ ").size());
    nlohmann::json payload = {{"meetingId", id}, {"code", k.code}, {"message", message}};
    EXPECT_EQ(events_.events().back(), std::string(kEventNotesFailed) + " " + payload.dump());
    EXPECT_NE(segments_at_[std::string(kEventTranscribed) + " " + id], "0") << "the transcript is stored and announced";
  }
  EXPECT_TRUE(requests_.empty()) << "no notes are asked for";
}

TEST_F(ProcessMeetingTest, FailedNotesStillEndReadyWithTheDateTitle) {
  add_meeting("m-1");
  speech_says(kLong);
  run();
  EXPECT_EQ(status_of("m-1"), "ready");
  EXPECT_EQ(title_of("m-1"), llm::fallback_date_title());
  EXPECT_EQ(events_.events().back(), std::string(kEventNotesFailed) + R"( "m-1")");
  auto c = conn();
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM notes"), "0");
  EXPECT_TRUE(notified_.empty());
}

TEST_F(ProcessMeetingTest, NoNotificationWhenTheUserTurnedItOff) {
  add_meeting("m-1");
  {
    auto c = conn();
    exec(c, "INSERT INTO preferences (key, value) VALUES ('notify_notes_ready', 'false')");
  }
  notes_ = llm::MeetingNotes{};
  notes_->title = "予算会議";
  notes_->summary = "s";
  speech_says(kLong);
  run();
  EXPECT_EQ(title_of("m-1"), "予算会議");
  EXPECT_EQ(event_names().back(), kEventNotesReady);
  EXPECT_TRUE(notified_.empty());
}

TEST_F(ProcessMeetingTest, RecoveryRunsLeftOverMeetingsAndRegeneratesMissingNotes) {
  add_meeting("m-1");
  add_meeting("m-trashed");
  auto gone = add_meeting("m-gone");
  std::filesystem::remove(gone);
  add_meeting("m-notes", 2.0, "ready");
  {
    auto c = conn();
    exec(c,
         "UPDATE meetings SET deleted_at = '2025-01-01T00:00:00+00:00' WHERE id = 'm-trashed';"
         "INSERT INTO segments (meeting_id, speaker, start_sec, end_sec, text) VALUES "
         "('m-notes', NULL, 1, 2, '二行目'), ('m-notes', '田中', 0, 1, '一行目');");
  }
  notes_ = llm::MeetingNotes{};
  notes_->summary = "s";
  speech_says(kLong);
  db::DbState shared(conn());
  start_pipeline_recovery(runtime_, shared);
  run_tasks();

  EXPECT_EQ(status_of("m-1"), "ready");
  EXPECT_EQ(status_of("m-trashed"), "processing");
  EXPECT_EQ(status_of("m-gone"), "processing");
  EXPECT_EQ(status_of("m-notes"), "ready");
  ASSERT_EQ(requests_.size(), 2u);
  auto c = conn();
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM notes WHERE meeting_id IN ('m-1', 'm-notes')"), "2");
  bool regenerated = false;
  for (const auto& r : requests_) {
    if (r.meeting_id == "m-notes") {
      regenerated = true;
      EXPECT_EQ(r.input.transcript, "田中：一行目\n二行目");
    }
  }
  EXPECT_TRUE(regenerated);
}

TEST_F(ProcessMeetingTest, RegeneratingWithoutSegmentsSaysSo) {
  add_meeting("m-1", 2.0, "ready");
  EXPECT_EQ(regenerate_notes(runtime_, "m-1").error(), "No transcript segments found for this meeting");
}


TEST_F(ProcessMeetingTest, DiarizationRunsOnlyWhenSwitchedOnWithZero) {
  struct Case {
    std::optional<std::string> value;
    bool runs;
  } cases[] = {{std::nullopt, false}, {"1", false}, {"false", false}, {"00", false}, {"0", true}};
  int n = 0;
  for (const auto& k : cases) {
    quil::testing::ScopedEnv env;
    if (k.value) {
      env.set("QUIL_SKIP_DIARIZATION", *k.value);
    } else {
      env.unset("QUIL_SKIP_DIARIZATION");
    }
    std::string id = "m-d" + std::to_string(++n);
    add_meeting(id);
    speech_says(kLong);
    quil::testing::LogCapture logs("quil::pipeline");
    run(id);
    EXPECT_EQ(logs.contains("entering run_diarization"), k.runs) << k.value.value_or("unset");
    EXPECT_EQ(logs.contains("diarization SKIPPED (QUIL_SKIP_DIARIZATION default=1)"), !k.runs);
  }
}

TEST_F(ProcessMeetingTest, TheFileServiceWithoutAKeyGivesThePlaceholderAndNoRecordedFailure) {
  quil::testing::ScopedEnv env;
  env.set("QUIL_ASR_MODE", "soniox");
  add_meeting("m-1");
  run();
  EXPECT_TRUE(speech_.requests().empty()) << "the batch service is not asked";
  EXPECT_EQ(title_of("m-1"), kAsrFailedTitle);
  auto c = conn();
  EXPECT_EQ(scalar(c, "SELECT text FROM segments WHERE meeting_id = 'm-1'"), kOnDevicePlaceholder);
}

TEST_F(ProcessMeetingTest, TheOwnersDictionaryCorrectsTheStoredTranscript) {
  add_meeting("m-1");
  {
    auto c = conn();
    exec(c,
         "INSERT INTO users (id, email) VALUES ('u1', 'u@example.com');"
         "UPDATE meetings SET user_id = 'u1' WHERE id = 'm-1';"
         "INSERT INTO dictionary (user_id, term, reading) VALUES ('u1', 'クラウド', 'くらうど');");
  }
  speech_says(kLong + "くらうどへの移行");
  run();
  auto c = conn();
  auto texts = column(c, "SELECT text FROM segments WHERE meeting_id = 'm-1' ORDER BY start_sec");
  ASSERT_FALSE(texts.empty());
  EXPECT_NE(texts[0].find("クラウドへの移行"), std::string::npos) << texts[0];
  ASSERT_EQ(requests_.size(), 1u);
  ASSERT_EQ(requests_[0].input.terms.size(), 1u) << "the notes get the terms too";
  EXPECT_EQ(requests_[0].user_id, "u1");
}

}  // namespace
}  // namespace quil::pipeline::testing
