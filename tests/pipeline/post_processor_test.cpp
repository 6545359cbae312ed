#include "pipeline/post_processor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "action_items/item_views.hpp"
#include "audio/recording.hpp"
#include "action_items/tracker.hpp"
#include "calendar/cache.hpp"
#include "llm/provider.hpp"
#include "meetings/meetings.hpp"
#include "meetings/segments.hpp"
#include "pipeline/entry.hpp"
#include "pipeline/failures.hpp"
#include "pipeline/speaker_rename.hpp"
#include "pipeline/transcription.hpp"
#include "pipeline_fixture.hpp"
#include "rag/minutes_index.hpp"
#include "security/encryption.hpp"
#include "support/broken_lock.hpp"
#include "support/fake_llm_services.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "util/time.hpp"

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
    runtime_.services.notes_engine_has_key = [this] { return has_key_; };
    runtime_.notify_recording_discarded = [this](const std::string& title) { notified_discards_.push_back(title); };
    // Look at the store at the moment each event leaves.
    events_.on_event = [this](const std::string& event, const nlohmann::json& payload) {
      const std::string id = payload.is_string() ? payload.get<std::string>() : payload.value("meetingId", "");
      auto c = conn();
      status_at_[event + " " + id] = scalar(c, "SELECT COALESCE(MAX(status), '') FROM meetings WHERE id = '" + id + "'");
      if (!payload.is_string()) return;
      segments_at_[event + " " + id] = scalar(c, "SELECT count(*) FROM segments WHERE meeting_id = '" + id + "'");
    };
  }
  // Two speakers, two words each, one second a word: Speaker 1 from 0 s,
  // Speaker 2 from 2 s.
  void speech_says(const std::string& word) {
    speech_.on("POST", "/v1/speech-to-text",
               FakeResponse{.body = scribe_reply({{"speaker_0", word}, {"speaker_0", word}, {"speaker_1", "次に" + word},
                                                  {"speaker_1", word}})});
  }
  std::vector<std::string> notified_discards_;
  void run(const std::string& id = "m-1") {
    ASSERT_TRUE(process_recording(runtime_, id, ""));
    run_tasks();
  }
  // "stage|code|message" of the meeting's recorded failure, "" without one.
  std::string failure_of(const std::string& id) {
    auto c = conn();
    auto failure = get_failure(c, id);
    if (!failure || !*failure) return "";
    return (*failure)->stage + "|" + (*failure)->code + "|" + (*failure)->message;
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& e : events_.events()) names.push_back(e.substr(0, e.find(' ')));
    return names;
  }

  static calendar::CalendarEvent weekly_event() {
    return calendar::CalendarEvent{
        .id = "ev-1", .title = "週次定例", .start = "2025-03-04T18:59:00+09:00", .end = "2025-03-04T20:00:00+09:00",
        .attendees = {{.email = "Sato@Example.COM", .display_name = "佐藤", .role = calendar::AttendeeRole::Required},
                      {.email = "boss@example.com", .display_name = "鈴木", .role = calendar::AttendeeRole::Organizer}}};
  }
  void cache_event(const calendar::CalendarEvent& event) {
    auto c = conn();
    ASSERT_TRUE(calendar::upsert_event(c, "google", event));
  }

  std::optional<meetings::MeetingNotes> notes_;
  bool has_key_ = true;
  std::vector<NotesRequest> requests_;
  std::map<std::string, std::string> segments_at_;
  std::map<std::string, std::string> status_at_;  // the meeting's status as each event left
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
    // Notes may only choose tags the dictionary holds.
    exec(c, "INSERT INTO tags (id, name, created_at) VALUES ('t-budget', '予算', '2025-01-01T00:00:00+00:00')");
  }
  // The meeting started at 10:00 UTC; the cached event a minute before, in Tokyo time.
  cache_event(weekly_event());
  notes_ = meetings::MeetingNotes{};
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
  const auto& in = requests_[0].context;
  EXPECT_EQ(in.transcript, "Speaker 1：" + kLong + kLong + "\nあなた：次に" + kLong + kLong);
  EXPECT_EQ(in.memo, "持ち物: 資料");
  EXPECT_EQ(in.duration_sec, 42u);
  EXPECT_EQ(requests_[0].user_id, "local");
}

// A recording the program started by itself that captured nothing leaves
// no meeting and no file, only a notice; the user's own silent recording
// stays as the failure it is.
TEST_F(ProcessMeetingTest, AnEmptyAutomaticRecordingIsDiscardedWithANotice) {
  struct Case {
    bool automatic;
    std::vector<int16_t> samples;
    bool kept;
  } cases[] = {{true, {}, false}, {true, std::vector<int16_t>(16000, 29), false}, {false, {}, true}};
  int n = 0;
  for (const auto& k : cases) {
    const std::string id = "m-auto" + std::to_string(++n);
    auto path = write_recording(id, k.samples);
    {
      auto c = conn();
      quil::testing::insert_meeting_row(c, {.id = id, .status = "processing", .title = "週次定例", .audio_path = path});
    }
    if (k.automatic) audio::note_automatic_start(id);
    notified_.clear();
    run(id);
    auto c = conn();
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM meetings WHERE id = '" + id + "'"), k.kept ? "1" : "0") << id;
    EXPECT_EQ(std::filesystem::exists(path), k.kept) << id;
    if (k.kept) {
      EXPECT_EQ(status_of(id), "error");
      EXPECT_EQ(failure_of(id), std::string("processing|empty_audio|") + kSilentAudioMessage);
      EXPECT_TRUE(notified_.empty());
      continue;
    }
    EXPECT_EQ(events_.events().back(), std::string(kEventRecordingDiscarded) + R"( {"meetingId":")" + id +
                                           R"(","message":"自動録音では音声が取れなかったため、記録を残しませんでした"})");
    EXPECT_EQ(notified_discards_, std::vector<std::string>{"週次定例"});
    notified_discards_.clear();
    EXPECT_FALSE(audio::started_automatically(id));
  }
}

TEST_F(ProcessMeetingTest, SilentAudioEndsErrorKeepingTheTitleWithoutAskingAnyService) {
  struct Case {
    std::vector<int16_t> samples;
  } cases[] = {{{}}, {std::vector<int16_t>(16000, 29)}, {std::vector<int16_t>(16000, -29)}};
  int n = 0;
  for (const auto& k : cases) {
    std::string id = "m-s" + std::to_string(++n);
    auto path = write_recording(id, k.samples);
    auto c = conn();
    quil::testing::insert_meeting_row(c, {.id = id, .status = "processing", .title = "週次定例", .audio_path = path});
    run(id);
    EXPECT_EQ(status_of(id), "error");
    EXPECT_EQ(title_of(id), "週次定例") << "the failure is no title";
    EXPECT_EQ(failure_of(id), std::string("processing|empty_audio|") + kSilentAudioMessage);
    EXPECT_EQ(events_.events().back(),
              std::string(kEventNotesFailed) + R"( {"code":"empty_audio","kind":"other","meetingId":")" + id +
                  R"(","message":"録音された音声がありません（マイクが接続され、ミュートになっていないか確認してください）"})");
  }
  EXPECT_TRUE(speech_.requests().empty());
  EXPECT_TRUE(requests_.empty());
}

TEST_F(ProcessMeetingTest, UnusableTranscriptsEndErrorWithTheirFailureRecordedAndKeepTheTitleAndSegments) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string message, code;
    std::string kind;  // the event's, the page's sentence is chosen by
  } cases[] = {
      {"credits exhausted",
       [this] { speech_.on("POST", "/v1/speech-to-text", FakeResponse{.status = 402, .body = "{}"}); },
       "ElevenLabs のクレジットが不足しています (プランをご確認ください)", "payment_required", "payment_required"},
      {"on-device mode",
       [this] {
         auto c = conn();
         exec(c, "INSERT OR REPLACE INTO preferences (key, value) VALUES ('default_asr_mode', '\"ondevice\"')");
       },
       kAsrFailedMessage, "unknown", "other"},
      {"nothing recognised",
       [this] { speech_.on("POST", "/v1/speech-to-text", FakeResponse{.body = R"({"text":"  ","words":[]})"}); },
       kAsrFailedMessage, "unknown", "other"},
      {"short speech", [this] { speech_says("はい"); }, kTooShortTranscriptMessage, "too_short", "other"},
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
    EXPECT_EQ(title_of(id), "録音中") << "the meeting's own title stays";
    EXPECT_EQ(failure_of(id), "processing|" + k.code + "|" + k.message);
    nlohmann::json payload = {{"meetingId", id}, {"code", k.code}, {"message", k.message}, {"kind", k.kind}};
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

// Pages read the meeting again when a run's last event arrives: by then
// the status must be the one the run ends with.
TEST_F(ProcessMeetingTest, TheStatusIsFinalWhenTheRunsLastEventLeaves) {
  struct Case {
    const char* name;
    bool notes_work;
    bool missing_recording;
    const char* last_event;
    const char* status;
  } cases[] = {
      {"notes written", true, false, kEventNotesReady, "ready"},
      {"every notes engine failed", false, false, kEventNotesFailed, "ready"},
      {"the run failed", false, true, kEventNotesFailed, "error"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "m-" + std::to_string(++n);
    auto path = add_meeting(id);
    if (c.missing_recording) std::filesystem::remove(path);  // the run cannot read it
    notes_.reset();
    if (c.notes_work) {
      notes_ = meetings::MeetingNotes{};
      notes_->summary = "s";
    }
    speech_says(kLong);
    run(id);
    ASSERT_FALSE(events_.events().empty()) << c.name;
    EXPECT_EQ(event_names().back(), c.last_event) << c.name;
    EXPECT_EQ(status_at_[std::string(c.last_event) + " " + id], c.status) << c.name;
    EXPECT_EQ(status_of(id), c.status) << c.name;
  }
}

TEST_F(ProcessMeetingTest, ATitleTheUserTypedIsKept) {
  struct Case {
    const char* name;
    bool notes_work;
    bool silent;
  } cases[] = {{"notes with their own title", true, false}, {"notes failed", false, false}, {"silent recording", false, true}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "m-" + std::to_string(++n);
    add_meeting(id);
    if (c.silent) write_recording(id, std::vector<int16_t>(32'000, 0));
    {
      auto held = conn();  // typed while the meeting was still recording
      ASSERT_TRUE(meetings::update_meeting_title_by_user(held, id, "顧客A 定例"));
    }
    notes_.reset();
    if (c.notes_work) {
      notes_ = meetings::MeetingNotes{};
      notes_->title = "モデルの題名";
      notes_->summary = "s";
    }
    speech_says(kLong);
    run(id);
    EXPECT_EQ(title_of(id), "顧客A 定例") << c.name;
  }
  // An emptied title gives the naming back.
  add_meeting("m-cleared");
  {
    auto held = conn();
    ASSERT_TRUE(meetings::update_meeting_title_by_user(held, "m-cleared", "一時的"));
    ASSERT_TRUE(meetings::update_meeting_title_by_user(held, "m-cleared", ""));
  }
  notes_ = meetings::MeetingNotes{};
  notes_->title = "モデルの題名";
  speech_says(kLong);
  run("m-cleared");
  EXPECT_EQ(title_of("m-cleared"), "モデルの題名");
}

TEST_F(ProcessMeetingTest, FailedNotesAreRecordedAndRegeneratingThemClearsTheFailure) {
  add_meeting("m-1");
  speech_says(kLong);
  run();
  db::DbState shared(conn());
  auto state = processing_state(shared, "m-1");
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ((*state)["running"], false);
  EXPECT_EQ((*state)["failure"]["stage"], "notes");
  EXPECT_EQ((*state)["failure"]["code"], "notes_failed");
  EXPECT_EQ((*state)["failure"]["message"], "every engine failed");

  // Still failing: the record stays and the page hears of it.
  ASSERT_TRUE(start_notes_regeneration(runtime_, shared, "m-1"));
  EXPECT_EQ((*processing_state(shared, "m-1"))["running"], true) << "the page keeps its button off meanwhile";
  EXPECT_EQ(start_notes_regeneration(runtime_, shared, "m-1").error().text(), "Meeting m-1 is already being processed");
  run_tasks();
  EXPECT_EQ(events_.events().back(), std::string(kEventNotesFailed) + R"( "m-1")");
  EXPECT_EQ((*processing_state(shared, "m-1"))["failure"]["code"], "notes_failed");

  notes_ = meetings::MeetingNotes{};
  notes_->summary = "予算を確認";
  ASSERT_TRUE(start_notes_regeneration(runtime_, shared, "m-1"));
  run_tasks();
  EXPECT_EQ(event_names().back(), kEventNotesReady);
  auto c = conn();
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM notes WHERE meeting_id = 'm-1'"), "1");
  EXPECT_EQ(*processing_state(shared, "m-1"), nlohmann::ordered_json::parse(R"({"running":false,"failure":null,"follow_up_failures":[]})"));
  EXPECT_EQ(status_of("m-1"), "ready");

  // Only a finished meeting gets notes this way; a failed one is processed again instead.
  add_meeting("m-2", 2.0, "error");
  EXPECT_EQ(start_notes_regeneration(runtime_, shared, "m-2").error().text(),
            "Meeting status is 'error', notes cannot be regenerated");
}

TEST_F(ProcessMeetingTest, AnUnusableRecordingIsRecordedAsAProcessingFailureAndANewRunClearsIt) {
  add_meeting("m-1");
  write_recording("m-1", std::vector<int16_t>(32'000, 0));
  run();
  db::DbState shared(conn());
  auto failure = (*processing_state(shared, "m-1"))["failure"];
  EXPECT_EQ(failure["stage"], "processing");
  EXPECT_EQ(failure["code"], "empty_audio");
  EXPECT_EQ(failure["message"], "録音された音声がありません（マイクが接続され、ミュートになっていないか確認してください）");
  std::vector<int16_t> loud(32'000);
  for (size_t i = 0; i < loud.size(); ++i) loud[i] = static_cast<int16_t>((i % 64) * 400 - 12800);
  write_recording("m-1", loud);  // the same meeting, recorded properly now
  notes_ = meetings::MeetingNotes{};
  notes_->summary = "s";
  speech_says(kLong);
  run();
  EXPECT_TRUE((*processing_state(shared, "m-1"))["failure"].is_null());
}

TEST_F(ProcessMeetingTest, NoNotificationWhenTheUserTurnedItOff) {
  add_meeting("m-1");
  {
    auto c = conn();
    exec(c, "INSERT INTO preferences (key, value) VALUES ('notify_notes_ready', 'false')");
  }
  notes_ = meetings::MeetingNotes{};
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
  notes_ = meetings::MeetingNotes{};
  notes_->summary = "s";
  speech_says(kLong);
  db::DbState shared(conn());
  ASSERT_TRUE(start_pipeline_recovery(runtime_, shared));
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
      EXPECT_EQ(r.context.transcript, "田中：一行目\n二行目");
    }
  }
  EXPECT_TRUE(regenerated);
}

// Thousands of meetings without notes must not become thousands of tasks
// at once, nor thousands of notices of one outage.
TEST_F(ProcessMeetingTest, StartUpWritesMissingNotesTwoAtATimeWithOneNoticeForThePass) {
  {
    auto c = conn();
    for (int i = 0; i < 5; ++i) {
      std::string id = "ready-" + std::to_string(i);
      add_meeting(id, 2.0, "ready");
      exec(c, "INSERT INTO segments (meeting_id, speaker, start_sec, end_sec, text) VALUES ('" + id +
                  "', '田中', 0, 1, '" + kLong + "')");
    }
  }
  notes_ = meetings::MeetingNotes{};
  notes_->summary = "s";
  db::DbState shared(conn());
  ASSERT_TRUE(start_pipeline_recovery(runtime_, shared));
  EXPECT_EQ(queued(), 2u);
  run_tasks();

  ASSERT_EQ(requests_.size(), 5u);
  auto c = conn();
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM notes"), "5");
  ASSERT_NE(requests_[0].admin_notices, nullptr);
  for (const auto& r : requests_) EXPECT_EQ(r.admin_notices, requests_[0].admin_notices) << r.meeting_id;
  // A meeting regenerated on its own has no pass to share a notice with.
  EXPECT_TRUE(regenerate_notes(runtime_, "ready-0").has_value());
  EXPECT_EQ(requests_.back().admin_notices, nullptr);
}

TEST_F(ProcessMeetingTest, StartUpWithoutAnyNotesKeyLeavesMeetingsWithoutNotesAloneWithOneLine) {
  {
    auto c = conn();
    for (int i = 0; i < 3; ++i) {
      std::string id = "ready-" + std::to_string(i);
      add_meeting(id, 2.0, "ready");
      exec(c, "INSERT INTO segments (meeting_id, speaker, start_sec, end_sec, text) VALUES ('" + id +
                  "', '田中', 0, 1, '" + kLong + "')");
    }
  }
  has_key_ = false;
  quil::testing::LogCapture logs("quil::pipeline");
  db::DbState shared(conn());
  ASSERT_TRUE(start_pipeline_recovery(runtime_, shared));
  EXPECT_EQ(queued(), 0u);
  run_tasks();
  EXPECT_TRUE(requests_.empty());
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"warning found 3 ready meeting(s) with no notes at startup — no "
                                                     "notes engine has a key, not regenerating"}));
}

TEST_F(ProcessMeetingTest, RegeneratingWithoutSegmentsSaysSo) {
  add_meeting("m-1", 2.0, "ready");
  EXPECT_EQ(regenerate_notes(runtime_, "m-1").error().text(), "No transcript segments found for this meeting");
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

TEST_F(ProcessMeetingTest, TheFileServiceWithoutAKeyGivesThePlaceholderAndAnUnknownFailureBesideTheTitle) {
  quil::testing::ScopedEnv env;
  env.set("QUIL_ASR_MODE", "soniox");
  add_meeting("m-1");
  run();
  EXPECT_TRUE(speech_.requests().empty()) << "the batch service is not asked";
  EXPECT_EQ(title_of("m-1"), "録音中");
  EXPECT_EQ(failure_of("m-1"), std::string("processing|unknown|") + kAsrFailedMessage);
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
  ASSERT_EQ(requests_[0].context.terms.size(), 1u) << "the notes get the terms too";
  EXPECT_EQ(requests_[0].user_id, "u1");
}

TEST_F(ProcessMeetingTest, CachedEventsGiveParticipantsAndTitleButNoBlockWithoutAConnectedCalendar) {
  quil::testing::FakeHttpServer gemini;
  gemini.on("POST", "/v1beta/models/gemini-embedding-001:embedContent",
            FakeResponse{.body = quil::testing::gemini_embedding(768)});
  quil::testing::ScopedEnv env;
  env.set("GEMINI_API_KEY", "gm-test");
  env.set("QUIL_GEMINI_BASE_URL", gemini.url());
  struct Case {
    std::string name, date;
    std::optional<calendar::CalendarEvent> event;
    std::string behavior;
    std::string columns, title;
  } cases[] = {
      {"attendees, organizer second", "2025-03-04T10:00:00+00:00", weekly_event(), "ask",
       "佐藤, 鈴木|sato@example.com,boss@example.com|boss@example.com", "週次定例"},
      {"no context wanted: participants still", "2025-03-05T10:00:00+00:00",
       calendar::CalendarEvent{.id = "ev-2", .title = "朝会", .start = "2025-03-05T10:01:00Z", .end = "2025-03-05T10:30:00Z",
                               .attendees = {{.email = "A@X.jp", .role = calendar::AttendeeRole::Required}}},
       "never", "A|a@x.jp|", "朝会"},
      {"no attendees", "2025-03-06T10:00:00+00:00",
       calendar::CalendarEvent{.id = "ev-3", .title = "  ", .start = "2025-03-06T09:00:00Z", .end = "2025-03-06T11:00:00Z"},
       "ask", "<null>", llm::fallback_date_title()},
      {"event of another day", "2025-03-07T10:00:00+00:00",
       calendar::CalendarEvent{.id = "ev-4", .title = "別の日", .start = "2025-03-08T10:00:00Z", .end = "2025-03-08T11:00:00Z"},
       "ask", "<null>", llm::fallback_date_title()},
  };
  // Minutes a related-minutes search would find, and pay an embedding for.
  {
    auto c = conn();
    quil::testing::insert_meeting_row(c, {.id = "past", .title = "週次定例", .date = util::now_rfc3339()});
    exec(c, "INSERT INTO notes (id, meeting_id, summary) VALUES ('n-past', 'past', '前回の週次定例')");
    ASSERT_TRUE(rag::insert_minutes_fts(c, "past", "週次定例", "週次定例の議事録"));
  }
  notes_ = meetings::MeetingNotes{};
  notes_->title = " ";
  notes_->summary = "s";
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string id = "m-c" + std::to_string(++n);
    add_meeting(id);
    {
      auto c = conn();
      exec(c, "UPDATE meetings SET date = '" + k.date + "' WHERE id = '" + id + "';"
              "INSERT OR REPLACE INTO preferences (key, value) VALUES ('calendar_default_behavior', '\"" + k.behavior + "\"')");
    }
    if (k.event) cache_event(*k.event);
    speech_says(kLong);
    requests_.clear();
    quil::testing::LogCapture logs("quil::pipeline");
    run(id);
    auto c = conn();
    EXPECT_EQ(scalar(c, "SELECT COALESCE(participants || '|' || attendee_emails || '|' || organizer, '<null>') "
                        "FROM meetings WHERE id = '" + id + "'"),
              k.columns);
    EXPECT_EQ(title_of(id), k.title);
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0].context.calendar_context, std::nullopt);
    if (n == 1) {
      EXPECT_TRUE(logs.contains("Meeting " + id + ": calendar event resolved from cache fallback"));
      EXPECT_TRUE(logs.contains("calendar context: get_event_context failed for ev-1: not connected: Google Calendar is not connected"));
    }
  }
  EXPECT_TRUE(gemini.requests().empty()) << "no embedding is paid for a block that cannot be built";
}

TEST_F(ProcessMeetingTest, ScreenSidecarsAndVocabularyOfARun) {
  add_meeting("m-1");
  quil::testing::write_file(data_.video_dir() / "m-1.ocr-names.jsonl",
                            R"({"t_ms":500,"items":[{"t":"佐藤","hl":0.9}]})" "\n");
  quil::testing::write_file(data_.video_dir() / "m-1.screen-text.jsonl",
                            R"({"t_ms":0,"text":"予算表 2025"})" "\n" R"({"t_ms":10000,"text":"予算表  2025"})" "\n"
                            R"({"t_ms":20000,"text":"予算表\n2025"})" "\n" R"({"t_ms":30000,"text":" "})" "\n");
  notes_ = meetings::MeetingNotes{};
  notes_->summary = "s";
  speech_says(kLong + " Roadmap マーケティング");
  quil::testing::LogCapture logs("quil::pipeline");
  run();

  EXPECT_TRUE(logs.has("info speaker-ocr: Speaker 1 候補 → 佐藤 (score 0.90, 1 sightings)")) << logs.text();
  EXPECT_TRUE(logs.has("info screen-ocr: frames_total=4 frames_kept=1 chars_kept=8 dedup_ratio=0.75")) << logs.text();
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].context.screen_text, "[00:00] 予算表 2025");
  auto c = conn();
  EXPECT_EQ(column(c, "SELECT DISTINCT speaker FROM segments WHERE meeting_id = 'm-1' ORDER BY speaker"),
            (std::vector<std::string>{"Speaker 1", "Speaker 2"}))
      << "on-screen names change no speaker";
  EXPECT_EQ(column(c, "SELECT reading || ' ' || source FROM dictionary WHERE reading IN ('roadmap', 'マーケティング') "
                      "ORDER BY reading"),
            (std::vector<std::string>{"roadmap meeting", "マーケティング meeting"}));
}

// A re-run whose recognition fails leaves what the meeting had: its
// segments, title and notes stay, and it is not marked "error".
TEST_F(ProcessMeetingTest, AFailedReRunKeepsTheSegmentsTitleAndNotesTheMeetingHad) {
  struct Case {
    std::string name, status;
    std::function<void(const std::string& id)> start;
  } cases[] = {
      {"a second request for a ready meeting", "ready",
       [this](const std::string& id) { ASSERT_TRUE(process_recording(runtime_, id, "")); }},
      {"a retry of a failed meeting", "error",
       [this](const std::string& id) {
         db::DbState shared(conn());
         ASSERT_TRUE(retry_meeting_processing(runtime_, shared, id));
       }},
      {"the start-up recovery of a meeting whose segments were stored", "processing",
       [this](const std::string&) {
         db::DbState shared(conn());
         ASSERT_TRUE(start_pipeline_recovery(runtime_, shared));
       }},
  };
  speech_.on("POST", "/v1/speech-to-text", FakeResponse{.status = 402, .body = "{}"});
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string id = "m-r" + std::to_string(++n);
    add_meeting(id, 2.0, k.status);
    {
      auto c = conn();
      exec(c, "UPDATE meetings SET title = '週次定例' WHERE id = '" + id + "';"
              "INSERT INTO segments (meeting_id, speaker, start_sec, end_sec, text) VALUES "
              "('" + id + "', '田中', 0, 1, '一行目'), ('" + id + "', '佐藤', 1, 2, '二行目');"
              "INSERT INTO notes (id, meeting_id, summary) VALUES ('n-" + id + "', '" + id + "', '要約');");
    }
    k.start(id);
    run_tasks();
    auto c = conn();
    EXPECT_EQ(column(c, "SELECT text FROM segments WHERE meeting_id = '" + id + "' ORDER BY start_sec"),
              (std::vector<std::string>{"一行目", "二行目"}));
    EXPECT_EQ(title_of(id), "週次定例");
    EXPECT_EQ(scalar(c, "SELECT summary FROM notes WHERE meeting_id = '" + id + "'"), "要約");
    EXPECT_EQ(status_of(id), "ready");
    nlohmann::json payload = {{"meetingId", id},
                              {"code", "payment_required"},
                              {"message", "ElevenLabs のクレジットが不足しています (プランをご確認ください)"},
                              {"kind", "payment_required"}};
    EXPECT_EQ(events_.events().back(), std::string(kEventNotesFailed) + " " + payload.dump()) << "the user learns it failed";
  }
  EXPECT_TRUE(requests_.empty());
}

// Field encryption switched on as enable_encryption leaves a file: nonce
// columns, the preference "true", the key in the state. Runs get it only
// through the runtime's attach_field_key.
class EncryptedPipelineTest : public ProcessMeetingTest {
 protected:
  void SetUp() override {
    ProcessMeetingTest::SetUp();
    auto c = conn();
    ASSERT_TRUE(security::migrate_encryption_columns(c));
    exec(c, "UPDATE preferences SET value = 'true' WHERE key = 'encryption_enabled'");
    auto key = db::EncryptionKey::generate();
    ASSERT_TRUE(key);
    (*state_.lock())->key = std::make_shared<const db::EncryptionKey>(std::move(*key));
    runtime_.attach_field_key = [this](db::Connection& c) { return security::attach_field_key(state_, c); };
  }
  // A connection that reads and writes as the application's do.
  db::Connection keyed() {
    auto c = conn();
    EXPECT_TRUE(security::attach_field_key(state_, c));
    return c;
  }
  std::vector<std::string> stored_texts(const std::string& id) {
    auto c = keyed();
    std::vector<std::string> out;
    auto segments = meetings::get_meeting_segments(c, id);
    EXPECT_TRUE(segments) << segments.error().message();
    for (auto& s : segments.value_or(std::vector<meetings::FrontendSegment>{})) out.push_back(s.text);
    return out;
  }
  security::EncryptionState state_;
};

TEST_F(EncryptedPipelineTest, ARecordingIsProcessedAndItsTextStoredEncrypted) {
  add_meeting("m-1");
  {
    auto c = keyed();
    ASSERT_TRUE(meetings::set_meeting_user_notes(c, "m-1", "持ち物: 資料"));
  }
  notes_ = meetings::MeetingNotes{};
  notes_->title = "予算会議";
  notes_->summary = "予算を決めた";
  speech_says(kLong);

  run();

  EXPECT_EQ(status_of("m-1"), "ready");
  EXPECT_EQ(title_of("m-1"), "予算会議");
  EXPECT_EQ(stored_texts("m-1"), (std::vector<std::string>{kLong + kLong, "次に" + kLong + kLong}));
  auto c = conn();
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM segments WHERE meeting_id = 'm-1' AND text_nonce IS NULL"), "0");
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM segments WHERE text LIKE '%予算%'"), "0") << "no clear text on disk";
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM segments WHERE speaker LIKE 'Speaker%' OR speaker_nonce IS NULL"), "0")
      << "speaker names are stored encrypted";
  EXPECT_EQ(scalar(c, "SELECT summary_nonce IS NOT NULL AND summary <> '予算を決めた' FROM notes WHERE meeting_id = 'm-1'"),
            "1");
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].context.transcript, "Speaker 1：" + kLong + kLong + "\nSpeaker 2：次に" + kLong + kLong);
  EXPECT_EQ(requests_[0].context.memo, "持ち物: 資料") << "the memo is read in clear";
}

// While encryption is on, numbers from the notes and speaker names stay out
// of the log: it carries the meeting id and counts instead. A rename
// reaches the action items assigned to the old name, stored encrypted.
TEST_F(EncryptedPipelineTest, LogLinesCarryIdsAndCountsInsteadOfMeetingText) {
  add_meeting("m-1");
  runtime_.services.find_numeric_hallucinations = [](const meetings::MeetingNotes&, std::string_view) {
    return std::vector<std::pair<std::string, std::string>>{{"summary", "4200万円"}};
  };
  notes_ = meetings::MeetingNotes{};
  notes_->summary = "予算は4200万円";
  speech_says(kLong);
  quil::testing::LogCapture logs("quil::pipeline");
  run();
  ASSERT_EQ(status_of("m-1"), "ready");
  {
    auto c = keyed();
    ASSERT_TRUE(action_items::create_action_items_table(c));
    ASSERT_TRUE(security::migrate_encryption_columns(c));  // as start-up does once the table exists
    ASSERT_TRUE(action_items::insert_action_item(c, "a1", "m-1", "会議", "Speaker 1", "見積もり", std::nullopt, "", "",
                                                 std::nullopt));
  }
  db::DbState shared(keyed());
  ASSERT_EQ(update_speaker_name(shared, "m-1", "Speaker 1", "佐藤部長"), 1u);

  EXPECT_TRUE(logs.contains("meeting m-1: numeric hallucination telemetry (non-blocking, engine=gpt-terse/test-model) "
                            "— 1 token(s) not found verbatim in transcript"));
  EXPECT_TRUE(logs.contains("Updated a speaker name for meeting m-1 (1 segments)"));
  for (const char* text : {"4200万円", "佐藤部長"}) EXPECT_FALSE(logs.contains(text)) << text;

  auto c = keyed();
  std::vector<std::string> assignees;
  ASSERT_TRUE(action_items::for_each_item(c, {}, [&](action_items::ActionItemView&& item) {
    assignees.push_back(item.assignee);
    return true;
  }));
  EXPECT_EQ(assignees, std::vector<std::string>{"佐藤部長"});
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM action_items_tracker WHERE assignee_nonce IS NOT NULL"), "1");
  std::vector<std::string> speakers;
  for (auto& segment : meetings::get_meeting_segments(c, "m-1").value_or(std::vector<meetings::FrontendSegment>{})) {
    speakers.push_back(segment.speaker.value_or("-"));
  }
  EXPECT_EQ(speakers, (std::vector<std::string>{"佐藤部長", "Speaker 2"}));
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM segments WHERE speaker = '佐藤部長' OR speaker_nonce IS NULL"), "0");
  EXPECT_EQ(list_known_speaker_names(shared), std::vector<std::string>{"佐藤部長"});
}

// Start-up regeneration reads the stored transcript in clear with the key,
// and without it sends nothing rather than the ciphertext.
TEST_F(EncryptedPipelineTest, RegeneratedNotesAreWrittenFromTheClearTranscriptOrNotAtAll) {
  add_meeting("m-1", 2.0, "ready");
  {
    auto c = keyed();
    ASSERT_TRUE(meetings::insert_segments(c, "m-1", std::vector<meetings::TranscriptSegment>{
                                                  {.speaker = "田中", .start_sec = 0, .end_sec = 1, .text = "一行目"}}));
  }
  notes_ = meetings::MeetingNotes{};
  notes_->summary = "要約";

  PipelineRuntime keyless = runtime_;
  keyless.attach_field_key = [](db::Connection&) -> std::expected<void, std::string> { return {}; };
  auto refused = regenerate_notes(keyless, "m-1");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), ::testing::HasSubstr("segments.text is encrypted"));
  EXPECT_TRUE(requests_.empty()) << "no ciphertext goes to a notes engine";

  ASSERT_TRUE(regenerate_notes(runtime_, "m-1"));
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].context.transcript, "田中：一行目");
  auto c = conn();
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM notes WHERE meeting_id = 'm-1' AND summary_nonce IS NOT NULL"), "1");
}

// A store lock broken by an earlier holder stops start-up with the fixed
// message of the pass that met it, and no run is started.
TEST_F(ProcessMeetingTest, RecoveryOverABrokenLockStopsWithTheFixedMessage) {
  add_meeting("m-1", 30.0, "processing");
  db::DbState shared(conn());
  quil::testing::break_lock(shared);
  auto started = start_pipeline_recovery(runtime_, shared);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "failed to lock DB for stale meeting fix");
  EXPECT_EQ(queued(), 0u);
}

}  // namespace
}  // namespace quil::pipeline::testing
