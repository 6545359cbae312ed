// The recording commands over the fake audio system and a real store:
// rows, audit records, events and the hand-off, in the order they happen.
#include "audio/recording.hpp"

#include "audio/recording_files.hpp"

#include <gtest/gtest.h>

#include <map>

#include <fstream>
#include <future>
#include <mutex>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include "audit/audit.hpp"
#include "command/events.hpp"
#include "meetings/meetings.hpp"
#include "support/pal/fake_audio.hpp"
#include "support/pal/fakes.hpp"
#include "pal/platform.hpp"
#include "preferences/preferences.hpp"
#include "support/broken_lock.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/meeting_rows.hpp"
#include "support/recorded_events.hpp"
#include "support/recording_store.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::audio {
namespace {

using testing::eventually;

using testing::RecordedEvents;

struct PipelineRun {
  std::string meeting_id, audio_path;
  uint64_t duration_sec;
  bool operator==(const PipelineRun&) const = default;
};

class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    audio_.set_default_input(testing::test_microphone());
    db_ = testing::recording_store(dir_.path());
    ASSERT_NE(db_, nullptr);
    // These recordings take the computer's sound too.
    set_pref("system_audio_enabled", "true");
    // A countdown runs out when its task runs.
    hooks_.after = [this](std::chrono::seconds, RecordingHooks::Task task) { hooks_.spawn(std::move(task)); };
    hooks_.process_recording = [this](const std::string& id, const std::string& path, uint64_t seconds)
        -> std::expected<void, std::string> {
      runs_.push_back({id, path, seconds});
      return {};
    };
  }
  RecordingScope scope() { return {capture_, db_.get(), &orchestrator_, events_, hooks_, &auto_stop_}; }
  void set_pref(std::string_view key, std::string_view value) {
    auto held = db_->lock();
    ASSERT_TRUE(preferences::update_single_preference(**held, key, value).has_value()) << key;
  }
  // Background tasks wait here until the test runs them.
  std::vector<RecordingHooks::Task> deferred_;
  void defer_tasks() {
    hooks_.spawn = [this](RecordingHooks::Task task) { deferred_.push_back(std::move(task)); };
  }
  void run_deferred() {
    auto tasks = std::move(deferred_);
    deferred_.clear();
    for (auto& task : tasks) task();
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& e : events_.events()) names.push_back(e.substr(0, e.find(' ')));
    return names;
  }
  std::filesystem::path recordings() const { return dir_.path() / "recordings"; }
  // Plays seconds of steady sound on both tracks and waits until the
  // microphone spool holds all of it.
  void play(const std::string& id, int seconds) {
    ASSERT_TRUE(eventually([&] { return audio_.input_started() && audio_.monitor_started(); }));
    for (int i = 0; i < seconds; ++i) {
      ASSERT_TRUE(audio_.deliver_i16(std::vector<int16_t>(16'000, 2000)));
      ASSERT_TRUE(audio_.deliver_monitor(std::vector<int16_t>(16'000, 1000)));
    }
    const auto spool = recordings() / (id + ".mic.spool");
    ASSERT_TRUE(eventually([&] { return std::filesystem::file_size(spool) == 32'000u * seconds; }));
  }
  std::string sql(std::string_view query) {
    auto held = db_->lock();
    return testing::scalar(**held, query);
  }
  std::string capture_state() { return get_capture_state(capture_)->to_json().dump(); }

  testing::TempDir dir_;
  pal::FakeAudioSystem audio_;
  SystemAudioCapturer capturer_{audio_};
  CaptureManagerState capture_{dir_.path() / "recordings", CaptureServices{audio_, capturer_}};
  VadOrchestratorState orchestrator_{60, EventChannel::Sender{}};
  std::unique_ptr<db::DbState> db_;
  RecordedEvents events_;
  RecordingHooks hooks_;
  AutoStopState auto_stop_;
  std::vector<PipelineRun> runs_;
};

TEST_F(RecordingTest, WithoutAMicrophoneNothingStartsAndTheUserIsToldWhy) {
  struct Case {
    const char* name;
    std::optional<pal::InputDevice> device;
    std::optional<pal::PalError> failure;
    const char* error;
  } cases[] = {
      {"no input device", std::nullopt, std::nullopt, kNoMicrophoneError},
      {"no audio server", testing::test_microphone(), pal::PalError::platform("Connection refused"), kNoAudioServerError},
  };
  for (const auto& c : cases) {
    audio_.set_default_input(c.device);
    audio_.fail_default_input(c.failure);
    auto s = scope();
    auto started = start_recording(s, std::nullopt);
    ASSERT_FALSE(started.has_value()) << c.name;
    EXPECT_EQ(started.error(), c.error) << c.name;
    EXPECT_EQ(capture_state(), R"({"state":"Idle"})") << c.name;
    EXPECT_EQ(sql("SELECT COUNT(*) FROM meetings"), "0") << c.name << ": no meeting to end empty";
    EXPECT_TRUE(events_.events().empty()) << c.name;
    EXPECT_FALSE(audio_.input_started()) << c.name;
  }
}

TEST_F(RecordingTest, StartAndStopWriteTheRowAuditRecordsAndEventsInOrder) {
  struct Case {
    std::optional<std::string> target;
    std::string title, details;
  };
  for (const auto& c : {Case{"Zoom \"Daily\"", "Zoom \"Daily\"", R"({"target_app":"Zoom \"Daily\""})"},
                        Case{std::nullopt, "NULL", "NULL"}}) {
    auto s = scope();
    auto id = start_recording(s, c.target);
    ASSERT_TRUE(id.has_value()) << id.error();
    EXPECT_EQ(sql("SELECT status || '|' || IFNULL(title, 'NULL') FROM meetings WHERE id = '" + *id + "'"),
              "recording|" + c.title);
    EXPECT_EQ(sql("SELECT action || '|' || resource_type || '|' || IFNULL(details, 'NULL') FROM audit_log "
                  "WHERE resource_id = '" + *id + "'"),
              "recording_started|meeting|" + c.details);
    auto state = nlohmann::json::parse(capture_state());
    EXPECT_EQ(state["state"], "Recording");
    EXPECT_EQ(state["target_app"], c.target ? nlohmann::json(*c.target) : nlohmann::json());
    EXPECT_EQ(start_recording(s, std::nullopt).error(), "A recording is already in progress");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM meetings"), c.target ? "1" : "2");

    play(*id, 9);
    auto result = stop_recording(s);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->duration_sec, 9u);
    EXPECT_EQ(result->audio_path, (recordings() / (*id + ".wav")).string());
    EXPECT_EQ(sql("SELECT status || '|' || duration_sec || '|' || audio_path FROM meetings WHERE id = '" + *id + "'"),
              "processing|9|" + result->audio_path);
    EXPECT_EQ(sql("SELECT details FROM audit_log WHERE action = 'recording_stopped' AND resource_id = '" + *id + "'"),
              R"({"duration_sec":9})");
    EXPECT_EQ(events_.events().back(),
              "recording://stopped " + nlohmann::json::parse(result->to_json().dump()).dump());
    EXPECT_EQ(runs_.back(), (PipelineRun{*id, result->audio_path, 9}));
    EXPECT_EQ(capture_state(), R"({"state":"Idle"})");
  }
  const auto events = events_.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_TRUE(events[0].starts_with("recording://started \""));
  EXPECT_TRUE(events[1].starts_with("recording://stopped {"));
  EXPECT_TRUE(events[2].starts_with("recording://started \""));
  EXPECT_TRUE(events[3].starts_with("recording://stopped {"));
}

TEST_F(RecordingTest, OnlyRecordingsOfEightSecondsOrMoreGoToThePipeline) {
  struct Case {
    int seconds;
    std::string row;
    bool pipeline;
  };
  // The too-short failure is recorded beside the title, never as it.
  for (const auto& c : {Case{7, "error|NULL|processing|too_short_recording|録音が短すぎます", false},
                        Case{8, "processing|NULL|", true}}) {
    runs_.clear();
    auto s = scope();
    auto id = start_recording(s, std::nullopt);
    ASSERT_TRUE(id.has_value());
    play(*id, c.seconds);
    auto result = stop_recording(s);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->duration_sec, static_cast<uint64_t>(c.seconds));
    EXPECT_EQ(sql("SELECT m.status || '|' || IFNULL(m.title, 'NULL') || '|' || IFNULL(f.stage || '|' || f.code || '|' || "
                  "f.message, '') FROM meetings m LEFT JOIN meeting_failures f ON f.meeting_id = m.id WHERE m.id = '" +
                  *id + "'"),
              c.row);
    EXPECT_EQ(runs_.size(), c.pipeline ? 1u : 0u) << c.seconds;
    EXPECT_TRUE(std::filesystem::exists(result->audio_path));
  }
}

TEST_F(RecordingTest, WithoutAPipelineTheRecordingIsKeptAndStaysProcessing) {
  hooks_.process_recording = nullptr;
  auto s = scope();
  auto id = start_recording(s, std::nullopt);
  ASSERT_TRUE(id.has_value());
  play(*id, 8);
  auto result = stop_recording(s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(sql("SELECT status FROM meetings"), "processing");
  EXPECT_TRUE(std::filesystem::exists(result->audio_path));
}

TEST_F(RecordingTest, ToggleStartsLikeStartAndStopsLikeStop) {
  auto s = scope();
  auto started = toggle_recording(s);
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(*started, std::nullopt);
  const std::string id = sql("SELECT id FROM meetings");
  EXPECT_EQ(sql("SELECT status || '|' || IFNULL(title, 'NULL') FROM meetings"), "recording|NULL");
  EXPECT_EQ(sql("SELECT action FROM audit_log WHERE resource_id = '" + id + "'"), "recording_started");
  play(id, 8);
  auto stopped = toggle_recording(s);
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  ASSERT_TRUE(stopped->has_value());
  EXPECT_EQ((*stopped)->meeting_id, id);
  EXPECT_EQ(events_.events(),
            (std::vector<std::string>{"recording://started \"" + id + "\"",
                                      "recording://stopped " + nlohmann::json::parse((*stopped)->to_json().dump()).dump()}));
  EXPECT_EQ(capture_state(), R"({"state":"Idle"})");
}

TEST_F(RecordingTest, AMeetingThatCannotBeWrittenTakesTheCaptureBack) {
  struct Case {
    std::string name, prefix;
  };
  for (const auto& c : {Case{"insert refused", "Failed to insert meeting: "}, Case{"store lock broken", "DB lock error: "}}) {
    if (c.name == "insert refused") {
      auto held = db_->lock();
      testing::exec(**held, "CREATE TRIGGER refuse BEFORE INSERT ON meetings BEGIN SELECT RAISE(ABORT, 'refused'); END");
    } else {
      testing::break_lock(*db_);
    }
    auto s = scope();
    auto id = start_recording(s, "Zoom");
    ASSERT_FALSE(id.has_value());
    EXPECT_TRUE(id.error().starts_with(c.prefix)) << id.error();
    EXPECT_EQ(capture_state(), R"({"state":"Idle"})") << c.name;
    EXPECT_TRUE(std::filesystem::is_empty(recordings())) << c.name;
    auto toggled = toggle_recording(s);
    ASSERT_FALSE(toggled.has_value());
    EXPECT_TRUE(toggled.error().text().starts_with(c.prefix)) << toggled.error();
    EXPECT_EQ(capture_state(), R"({"state":"Idle"})") << c.name;
  }
  EXPECT_TRUE(events_.events().empty());
}

TEST_F(RecordingTest, AFailedSaveMarksTheMeetingErrorKeepsTheSpoolsAndAllowsANewStart) {
  auto s = scope();
  auto id = start_recording(s, std::nullopt);
  ASSERT_TRUE(id.has_value());
  play(*id, 1);
  std::filesystem::create_directory(recordings() / (*id + ".wav.partial"));  // the WAV cannot be created
  auto result = stop_recording(s);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Failed to create WAV file ")) << result.error();
  EXPECT_EQ(sql("SELECT status FROM meetings"), "error");
  EXPECT_EQ(std::filesystem::file_size(recordings() / (*id + ".mic.spool")), 32'000u);
  EXPECT_EQ(capture_state(), R"({"state":"Idle"})");
  EXPECT_EQ(events_.events().size(), 1u);  // the start only
  auto toggled = toggle_recording(s);
  ASSERT_TRUE(toggled.has_value()) << toggled.error();
}

TEST_F(RecordingTest, ARecordingWhoseSaveFailedIsRebuiltAtTheNextStartAndGoesToThePipeline) {
  auto s = scope();
  auto id = start_recording(s, "定例");
  ASSERT_TRUE(id.has_value());
  play(*id, 9);
  const auto blocker = recordings() / (*id + ".wav.partial");
  std::filesystem::create_directory(blocker);  // the WAV cannot be created
  ASSERT_FALSE(stop_recording(s).has_value());
  ASSERT_EQ(sql("SELECT status FROM meetings"), "error");
  std::filesystem::remove(blocker);  // the disk has room again at the next start

  pal::FakeNotifications notifications;
  recover_interrupted_recordings(*db_, &notifications, recordings(), hooks_);
  const auto wav = recordings() / (*id + ".wav");
  EXPECT_EQ(sql("SELECT status || '|' || duration_sec || '|' || audio_path FROM meetings"), "processing|9|" + wav.string());
  EXPECT_EQ(runs_, (std::vector<PipelineRun>{{*id, wav.string(), 9}}));
  EXPECT_EQ(std::filesystem::file_size(wav), 44u + 9 * 32'000u);
  for (const auto& path : capture_files(recordings(), *id)) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  using Sent = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(notifications.sent(), (Sent{{"録音を保存しました", "「定例」の議事録を作成しています…"}}));
}

// A toggle while a stop is still saving is refused as busy (the shortcut
// then ignores the press, the page says so), whatever the text.
TEST_F(RecordingTest, AToggleWhileAStopIsSavingIsRefusedAsBusy) {
  {
    auto held = capture_.lock();
    ASSERT_TRUE(held.has_value());
    auto id = (*held)->start_recording(std::nullopt);
    ASSERT_TRUE(id.has_value());
    // The WAV cannot be created, so the stop leaves the manager processing.
    std::filesystem::create_directory(recordings() / (*id + ".wav.partial"));
    ASSERT_FALSE((*held)->stop_recording().has_value());
  }
  ASSERT_EQ(capture_state(), R"({"state":"Processing"})");
  auto s = scope();
  auto toggled = toggle_recording(s);
  ASSERT_FALSE(toggled.has_value());
  EXPECT_EQ(toggled.error().kind, ErrorKind::Busy) << toggled.error().text();
  EXPECT_EQ(capture_state(), R"({"state":"Processing"})");
}

TEST_F(RecordingTest, ErrorTexts) {
  auto s = scope();
  EXPECT_EQ(stop_recording(s).error(), "No recording in progress");
  EXPECT_EQ(capture_state(), R"({"state":"Idle"})");
  testing::break_lock(capture_);
  for (const auto& error : {start_recording(s, std::nullopt).error(), stop_recording(s).error(),
                            toggle_recording(s).error().text(), get_capture_state(capture_).error()}) {
    EXPECT_EQ(error, "Lock error: poisoned lock: another task failed inside");
  }
  EXPECT_TRUE(events_.events().empty());
}

TEST_F(RecordingTest, ShutdownFlushSavesARunningRecordingForTheNextStart) {
  EXPECT_FALSE(flush_recording_for_shutdown(&capture_, db_.get()));
  EXPECT_FALSE(flush_recording_for_shutdown(nullptr, db_.get()));
  auto s = scope();
  auto id = start_recording(s, std::nullopt);
  ASSERT_TRUE(id.has_value());
  play(*id, 3);
  EXPECT_TRUE(flush_recording_for_shutdown(&capture_, db_.get()));
  EXPECT_EQ(sql("SELECT status || '|' || duration_sec || '|' || audio_path FROM meetings"),
            "processing|3|" + (recordings() / (*id + ".wav")).string());
  EXPECT_EQ(capture_state(), R"({"state":"Idle"})");
  EXPECT_EQ(events_.events().size(), 1u);  // no stop event
  EXPECT_TRUE(runs_.empty());
}

TEST(TrayLook, FollowsTheRecordingAndSaysWhenThereIsNoTray) {
  testing::LogCapture log("quil::audio::recording");
  pal::StandInTray tray;
  EXPECT_EQ(tray.last(), std::nullopt);
  update_tray(&tray, true);
  EXPECT_EQ(tray.last(), (std::pair<bool, std::string>{true, "Quil — 録音中"}));
  EXPECT_TRUE(log.has("info update_tray: icon set (recording=true, 22x22, template=false)"));
  update_tray(&tray, false);
  EXPECT_EQ(tray.last(), (std::pair<bool, std::string>{false, "Quil — 待機中"}));
  EXPECT_TRUE(log.has("info update_tray: icon set (recording=false, 128x128, template=true)"));
  update_tray(nullptr, true);
  EXPECT_TRUE(log.has("error update_tray: tray 'quil-tray' not found"));
}

TEST(AutoStopReasonText, DescribesEachReason) {
  using K = AutoStopReason::Kind;
  struct Case {
    AutoStopReason reason;
    std::string text, json;
  };
  for (const auto& c : {
           Case{{K::MeetingAppExit, "Zoom"}, "Zoom を閉じました", R"({"kind":"meeting_app_exit","data":{"app_name":"Zoom"}})"},
           Case{{K::MeetingMicReleased}, "会議が終了したようです", R"({"kind":"meeting_mic_released"})"},
           Case{{K::Silence, "", 59}, "59 秒の沈黙を検出", R"({"kind":"silence","data":{"seconds":59}})"},
           Case{{K::Silence, "", 180}, "3 分以上の沈黙を検出", R"({"kind":"silence","data":{"seconds":180}})"},
           Case{{K::CalendarEnded, "", 0, 119}, "カレンダーの予定終了から 1 分経過",
                R"({"kind":"calendar_ended","data":{"seconds_since_end":119}})"},
           Case{{K::CalendarEnded, "", 0, 150}, "カレンダーの予定終了から 2 分経過",
                R"({"kind":"calendar_ended","data":{"seconds_since_end":150}})"},
           Case{{K::CalendarEnded, "", 0, -30}, "カレンダーの予定終了から 1 分経過",
                R"({"kind":"calendar_ended","data":{"seconds_since_end":-30}})"},
       }) {
    EXPECT_EQ(c.reason.describe(), c.text);
    EXPECT_EQ(c.reason.to_json().dump(), c.json);
  }
}

const AutoStopReason kSilence{AutoStopReason::Kind::Silence, "", 180};
const AutoStopReason kMicReleased{AutoStopReason::Kind::MeetingMicReleased};

TEST_F(RecordingTest, AnAutoStopIsTakenOnlyWhileRecordingOnceAndWhenTheUserAllowsIt) {
  defer_tasks();
  auto s = scope();
  EXPECT_EQ(request_auto_stop(s, kSilence, 10), false);  // nothing records
  ASSERT_TRUE(start_recording(s, std::nullopt).has_value());
  set_pref("auto_record_silence_timeout_sec", "0");
  EXPECT_EQ(request_auto_stop(s, kSilence, 10), false);
  set_pref("auto_stop_on_meeting_app_exit", "false");
  EXPECT_EQ(request_auto_stop(s, kMicReleased, 10), false);
  set_pref("auto_record_silence_timeout_sec", "60");
  ASSERT_EQ(request_auto_stop(s, kSilence, 10), true);
  EXPECT_EQ(request_auto_stop(s, kSilence, 10), false);  // one pending at a time
  EXPECT_EQ(deferred_.size(), 1u);                          // its countdown (the tray has no hook)
  const auto pending = nlohmann::json::parse(events_.events().back().substr(std::string("auto-stop://pending ").size()));
  EXPECT_EQ(pending["reason"], nlohmann::json::parse(R"({"kind":"silence","data":{"seconds":180}})"));
  EXPECT_EQ(pending["message"], "3 分以上の沈黙を検出");
  EXPECT_EQ(pending["countdown_sec"], 10);
  EXPECT_EQ(pending["request_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(event_names(), (std::vector<std::string>{"recording://started", "auto-stop://pending"}));
}

TEST_F(RecordingTest, ACountdownStopsOnlyWhileItsRequestIsStillPending) {
  struct Case {
    std::string name;
    std::function<void(RecordingScope&)> meanwhile;
    std::vector<std::string> events;
    std::string state;
  };
  const std::vector<Case> cases = {
      {"runs out", [](RecordingScope&) {},
       {"recording://started", "auto-stop://pending", "auto-stop://triggered", "recording://stopped"}, "Idle"},
      {"confirmed", [](RecordingScope& s) { ASSERT_TRUE(confirm_auto_stop_now(s).has_value()); },
       {"recording://started", "auto-stop://pending", "auto-stop://triggered", "recording://stopped"}, "Idle"},
      {"cancelled", [](RecordingScope& s) { ASSERT_TRUE(cancel_auto_stop(s).has_value()); },
       {"recording://started", "auto-stop://pending", "auto-stop://cancelled"}, "Recording"},
      {"stopped by hand", [](RecordingScope& s) { ASSERT_TRUE(stop_recording(s).has_value()); },
       {"recording://started", "auto-stop://pending", "recording://stopped"}, "Idle"},
  };
  for (const auto& c : cases) {
    RecordedEvents fresh;
    RecordingScope s{capture_, db_.get(), &orchestrator_, fresh, hooks_, &auto_stop_};
    hooks_.spawn = [](RecordingHooks::Task task) { task(); };
    auto id = start_recording(s, std::nullopt);
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(eventually([&] { return audio_.input_started() && audio_.monitor_started(); }));
    defer_tasks();
    ASSERT_EQ(request_auto_stop(s, kMicReleased, 5), true);
    hooks_.spawn = [](RecordingHooks::Task task) { task(); };
    c.meanwhile(s);
    run_deferred();  // the countdown runs out now
    std::vector<std::string> names;
    for (const auto& e : fresh.events()) names.push_back(e.substr(0, e.find(' ')));
    EXPECT_EQ(names, c.events) << c.name;
    EXPECT_EQ(nlohmann::json::parse(capture_state())["state"], c.state) << c.name;
    EXPECT_TRUE(confirm_auto_stop_now(s).has_value()) << c.name;  // nothing pending: nothing happens
    EXPECT_EQ(fresh.events().size(), c.events.size()) << c.name;
    if (c.state == "Recording") {
      ASSERT_TRUE(stop_recording(s).has_value());
    }
  }
}

TEST_F(RecordingTest, CancellingASilenceStopRestartsTheSilenceCount) {
  defer_tasks();
  auto s = scope();
  ASSERT_TRUE(start_recording(s, std::nullopt).has_value());
  {
    auto held = capture_.lock();
    (*held)->poll_silence_autostop(30);  // nothing was heard: 30 s of silence
    ASSERT_EQ((*held)->silent_seconds(), 30u);
  }
  ASSERT_EQ(request_auto_stop(s, kMicReleased, 5), true);
  ASSERT_TRUE(cancel_auto_stop(s).has_value());
  EXPECT_EQ((*capture_.lock())->silent_seconds(), 30u);  // not for another reason
  ASSERT_EQ(request_auto_stop(s, kSilence, 5), true);
  ASSERT_TRUE(cancel_auto_stop(s).has_value());
  EXPECT_EQ((*capture_.lock())->silent_seconds(), 0u);
  const auto events = events_.events();
  EXPECT_EQ(events.back(), R"(auto-stop://cancelled {"data":{"seconds":180},"kind":"silence"})");
}

TEST_F(RecordingTest, RuntimeSettingsClampTheCountdown) {
  EXPECT_EQ(read_runtime_prefs(nullptr).from_store, false);
  for (const auto& [stored, read] : {std::pair{"3", 5u}, std::pair{"90", 60u}, std::pair{"20", 20u}}) {
    set_pref("auto_stop_countdown_sec", stored);
    const auto prefs = read_runtime_prefs(db_.get());
    EXPECT_EQ(prefs.countdown_sec, read) << stored;
    EXPECT_TRUE(prefs.from_store);
  }
}

void write_spool(const std::filesystem::path& path, size_t samples, int16_t level) {
  std::vector<int16_t> data(samples, level);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), samples * 2);
}

// Recordings are started with UUIDs, and only such ids name files.
const std::string kWithWav = "0a1b2c3d-0000-4000-8000-00000000a001";
const std::string kWithSpools = "0a1b2c3d-0000-4000-8000-00000000a002";
const std::string kNothing = "0a1b2c3d-0000-4000-8000-00000000a003";
const std::string kArmed = "0a1b2c3d-0000-4000-8000-00000000a004";

// A recording started without a title and named while it ran (by the user,
// or by a title the program gave it) is named by that title in the notice of
// its interruption at the next start.
TEST_F(RecordingTest, TheInterruptionNoticeNamesATitleGivenDuringTheRecording) {
  using Rename = db::Result<void> (*)(db::Connection&, std::string_view, std::string_view);
  const std::vector<std::pair<std::string, Rename>> renames = {
      {"定例（ユーザー）", [](db::Connection& c, std::string_view id, std::string_view t) {
         return meetings::update_meeting_title_by_user(c, id, t);
       }},
      {"定例（生成）", [](db::Connection& c, std::string_view id, std::string_view t) -> db::Result<void> {
         auto done = meetings::update_generated_title(c, id, t);
         if (!done) return std::unexpected(done.error());
         return {};
       }},
  };
  for (const auto& [title, rename] : renames) {
    auto s = scope();
    auto id = start_recording(s, std::nullopt);
    ASSERT_TRUE(id.has_value()) << id.error();
    {
      auto held = db_->lock();
      ASSERT_TRUE(rename(**held, *id, title)) << title;
    }
    // The program ends here; the next start finds the row still recording.
    pal::FakeNotifications notifications;
    recover_interrupted_recordings(*db_, &notifications, recordings(), hooks_);
    std::vector<std::string> notices;
    for (const auto& [heading, body] : notifications.sent()) {
      if (heading == "録音が中断されました") notices.push_back(body);
    }
    ASSERT_EQ(notices.size(), 1u) << title;
    EXPECT_TRUE(notices[0].starts_with("「" + title + "」の録音中にアプリが終了しました。")) << notices[0];
    // The capture of this process still runs: it ends before the next case.
    (void)stop_recording(s);
  }
}

TEST_F(RecordingTest, RecoveryKeepsInterruptedAudioAndResumesSavedRecordings) {
  std::filesystem::create_directories(recordings());
  const auto wav = recordings() / (kWithWav + ".wav");
  ASSERT_TRUE(write_wav(wav, std::vector<int16_t>(16'000 * 2, 500)).has_value());
  write_spool(recordings() / (kWithSpools + ".mic.spool"), 16'000 * 20, 2000);
  write_spool(recordings() / (kWithSpools + ".system.spool"), 16'000 * 19, 1000);
  const auto saved = recordings() / "saved.wav";
  ASSERT_TRUE(write_wav(saved, std::vector<int16_t>(16'000, 500)).has_value());
  // Left by a stop killed after its WAV was in place, and by a kill before
  // any sound arrived (one in the middle of writing its empty WAV): nothing
  // reads them after this start.
  const std::vector<std::filesystem::path> settled_spools = {
      recordings() / (kWithWav + ".mic.spool"), recordings() / (kWithWav + ".headtrim"),
      recordings() / (kNothing + ".mic.spool"), recordings() / (kNothing + ".system.spool"),
      recordings() / (kNothing + ".wav.partial")};
  for (const auto& path : settled_spools) write_spool(path, path.string().find(kWithWav) != std::string::npos ? 16 : 0, 1);
  {
    auto held = db_->lock();
    using testing::insert_meeting_row;
    insert_meeting_row(**held, {.id = kWithWav, .status = "recording", .title = "定例"});
    insert_meeting_row(**held, {.id = kWithSpools, .status = "recording"});
    insert_meeting_row(**held, {.id = kNothing, .status = "recording", .title = "空"});
    insert_meeting_row(**held, {.id = "resume", .status = "processing", .audio_path = saved.string()});
    insert_meeting_row(**held, {.id = "short", .status = "processing", .duration_sec = 5, .audio_path = saved.string()});
    insert_meeting_row(**held, {.id = "gone", .status = "processing", .audio_path = (recordings() / "x.wav").string()});
  }
  pal::FakeNotifications notifications;
  recover_interrupted_recordings(*db_, &notifications, recordings(), hooks_);

  auto row = [&](const std::string& id) {
    return sql("SELECT status || '|' || IFNULL(duration_sec, 'NULL') || '|' || IFNULL(audio_path, 'NULL') || '|' || "
               "IFNULL(title, 'NULL') FROM meetings WHERE id = '" + id + "'");
  };
  EXPECT_EQ(row(kWithWav), "interrupted|2|" + wav.string() + "|定例");
  EXPECT_EQ(row(kWithSpools), "interrupted|20|" + (recordings() / (kWithSpools + ".wav")).string() + "|NULL");
  EXPECT_FALSE(std::filesystem::exists(recordings() / (kWithSpools + ".mic.spool")));
  EXPECT_EQ(row(kNothing), "interrupted|NULL|NULL|空");
  for (const auto& path : settled_spools) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  EXPECT_EQ(row("resume"), "processing|NULL|" + saved.string() + "|NULL");
  EXPECT_EQ(row("short"), "error|5|" + saved.string() + "|NULL");
  EXPECT_EQ(sql("SELECT code || '|' || message FROM meeting_failures WHERE meeting_id = 'short'"),
            "too_short_recording|録音が短すぎます");
  EXPECT_EQ(row("gone"), "processing|NULL|" + (recordings() / "x.wav").string() + "|NULL");
  EXPECT_EQ(runs_, (std::vector<PipelineRun>{{"resume", saved.string(), 8}}));
  using Sent = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(notifications.sent(),
            (Sent{{"録音が中断されました", "「定例」の録音中にアプリが終了しました。録音データは保存されています。"},
                  {"録音が中断されました", "「不明な会議」の録音中にアプリが終了しました。録音データは保存されています。"},
                  {"録音が中断されました", "「空」の録音中にアプリが終了しました。"},
                  {"録音を保存しました", "「録音」の議事録を作成しています…"}}));
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A voice-armed recording's microphone track starts at the first words,
// later than its system track: the rebuilt file drops the same leading
// system sound as the stop would have.
TEST_F(RecordingTest, ARecordingRebuiltFromItsSpoolsIsAlignedAsItsStopWouldHaveAlignedIt) {
  std::filesystem::create_directories(recordings());
  std::vector<int16_t> mic(16'000 * 9, 2000), system(16'000 * 12, 1000);
  std::fill_n(system.begin(), 16'000 * 3, int16_t{7000});  // heard before anybody spoke
  const uint64_t trim = 16'000 * 3;
  write_spool(recordings() / (kArmed + ".mic.spool"), mic.size(), 2000);
  {
    std::ofstream out(recordings() / (kArmed + ".system.spool"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(system.data()), static_cast<std::streamsize>(system.size() * 2));
  }
  ASSERT_TRUE(write_head_trim(head_trim_path(recordings(), kArmed), trim).has_value());
  const auto stopped_dir = dir_.path() / "stopped";
  std::filesystem::create_directories(stopped_dir);
  auto stopped = save_recording(stopped_dir, kArmed, SpanSource(mic), SpanSource(system), trim);
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  {
    auto held = db_->lock();
    testing::insert_meeting_row(**held, {.id = kArmed, .status = "recording"});
  }
  recover_interrupted_recordings(*db_, nullptr, recordings(), hooks_);

  const auto rebuilt = recordings() / (kArmed + ".wav");
  EXPECT_EQ(file_bytes(rebuilt), file_bytes(stopped->wav));
  EXPECT_EQ(file_bytes(recordings() / (kArmed + ".spkdom.json")), file_bytes(stopped_dir / (kArmed + ".spkdom.json")));
  EXPECT_EQ(sql("SELECT status || '|' || duration_sec FROM meetings WHERE id = '" + kArmed + "'"), "interrupted|9");
  for (const std::string& left : {kArmed + ".mic.spool", kArmed + ".system.spool", kArmed + ".headtrim"}) {
    EXPECT_FALSE(std::filesystem::exists(recordings() / left)) << left;
  }
}

// Ids in the store may come from anywhere (device sync, an edited file):
// one that is not a recording's UUID names no file, so recovery reads,
// writes and removes nothing outside the recordings folder for it.
TEST_F(RecordingTest, RecoveryTouchesNoFileForAnIdThatIsNoUuid) {
  std::filesystem::create_directories(recordings());
  const auto outside = dir_.path();
  ASSERT_TRUE(write_wav(outside / "victim.wav", std::vector<int16_t>(16'000 * 3, 500)).has_value());
  write_spool(outside / "victim.mic.spool", 16'000 * 10, 2000);
  write_spool(outside / "spooled.mic.spool", 16'000 * 10, 2000);
  write_spool(outside / "spooled.system.spool", 16'000 * 10, 1000);
  std::ofstream(outside / "spooled.headtrim") << "16000";
  auto listing = [&] {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(outside)) {
      if (entry.is_regular_file() && entry.path().extension() != ".db" && entry.path().string().find(".db-") == std::string::npos) {
        files[entry.path().string()] = file_bytes(entry.path());
      }
    }
    return files;
  };
  const auto before = listing();
  const char* ids[] = {"../victim", "../spooled", "x/../../spooled", "..", ""};
  const struct {
    const char* status;  // as the store holds it at the start
    const char* after;   // status and audio path once recovery ran
  } kinds[] = {
      {"recording", "interrupted|NULL"},  // a recording the program died in
      {"error", "error|NULL"},            // a recording whose save failed, its spools kept
  };
  for (const auto& kind : kinds) {
    {
      auto held = db_->lock();
      testing::exec(**held, "DELETE FROM meetings");
      for (const char* id : ids) testing::insert_meeting_row(**held, {.id = id, .status = kind.status, .title = "外"});
    }
    recover_interrupted_recordings(*db_, nullptr, recordings(), hooks_);
    EXPECT_EQ(listing(), before) << kind.status << ": no file outside the recordings folder was read into, made or removed";
    for (const char* id : ids) {
      EXPECT_EQ(sql(std::string("SELECT status || '|' || IFNULL(audio_path, 'NULL') FROM meetings WHERE id = '") + id + "'"),
                kind.after)
          << kind.status << " " << id;
    }
  }
}

// A FIFO left where a spool or the head trim belongs has no writer: opening
// it to read would wait for one forever and hold the start-up. Recovery runs
// on a thread of its own here so a hang fails the test instead of stalling it.
TEST_F(RecordingTest, RecoveryWaitsOnNoFifoPutWhereASpoolBelongs) {
  const std::string kFifos = "0a1b2c3d-0000-4000-8000-00000000a005";
  std::filesystem::create_directories(recordings());
  for (const char* name : {".mic.spool", ".headtrim"}) {
    ASSERT_EQ(::mkfifo((recordings() / (kFifos + name)).c_str(), 0600), 0) << name;
  }
  write_spool(recordings() / (kFifos + ".system.spool"), 16'000 * 3, 1000);
  {
    auto held = db_->lock();
    testing::insert_meeting_row(**held, {.id = kFifos, .status = "recording"});
  }
  pal::FakeNotifications notifications;
  auto done = std::async(std::launch::async, [&] { recover_interrupted_recordings(*db_, &notifications, recordings(), hooks_); });
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Let the stuck open return so the test can end and report.
    for (const char* name : {".mic.spool", ".headtrim"}) std::ofstream(recordings() / (kFifos + name)).flush();
    done.wait();
    FAIL() << "recovery waited on a FIFO";
  }
  EXPECT_EQ(sql("SELECT status || '|' || IFNULL(duration_sec, 'NULL') FROM meetings WHERE id = '" + kFifos + "'"),
            "interrupted|3");
}

TEST(HeadTrimFile, ReadsBackWhatWasWrittenAndZeroForAnythingElse) {
  testing::TempDir dir;
  const auto path = head_trim_path(dir.path(), "m");
  EXPECT_EQ(path, dir.path() / "m.headtrim");
  EXPECT_EQ(read_head_trim(path), 0u);  // none
  ASSERT_TRUE(write_head_trim(path, 48'123).has_value());
  EXPECT_EQ(read_head_trim(path), 48'123u);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  for (const char* text : {"", "12x", "-5", "99999999999999999999999"}) {
    std::ofstream(path, std::ios::trunc) << text;
    EXPECT_EQ(read_head_trim(path), 0u) << text;
  }
}

TEST_F(RecordingTest, WithoutInterruptedRecordingsRecoveryChangesNothing) {
  std::filesystem::create_directories(recordings());
  const auto saved = recordings() / "saved.wav";
  ASSERT_TRUE(write_wav(saved, std::vector<int16_t>(16'000, 500)).has_value());
  // Left by a stop killed after its WAV was in place, and by a kill before
  // any sound arrived: nothing reads them after this start.
  const std::vector<std::filesystem::path> settled_spools = {
      recordings() / "with-wav.mic.spool", recordings() / "with-wav.headtrim", recordings() / "nothing.mic.spool",
      recordings() / "nothing.system.spool"};
  for (const auto& path : settled_spools) write_spool(path, path.string().find("with-wav") != std::string::npos ? 16 : 0, 1);
  {
    auto held = db_->lock();
    testing::insert_meeting_row(**held, {.id = "resume", .status = "processing", .audio_path = saved.string()});
  }
  pal::FakeNotifications notifications;
  recover_interrupted_recordings(*db_, &notifications, recordings(), hooks_);
  EXPECT_EQ(sql("SELECT status FROM meetings"), "processing");
  EXPECT_TRUE(runs_.empty());
  EXPECT_TRUE(notifications.sent().empty());
}

}  // namespace
}  // namespace quil::audio
