// The recording commands over the fake audio system and a real store:
// rows, audit records, events and the hand-off, in the order they happen.
#include "audio/recording.hpp"

#include "audio/recording_files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "command/events.hpp"
#include "db/meetings.hpp"
#include "pal/fake_audio.hpp"
#include "pal/fakes.hpp"
#include "security/audit.hpp"
#include "support/broken_lock.hpp"
#include "support/eventually.hpp"
#include "support/meeting_rows.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::audio {
namespace {

using testing::eventually;

class RecordedEvents : public EventSink {
 public:
  void emit(const std::string& event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event + " " + payload.dump());
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

struct PipelineRun {
  std::string meeting_id, audio_path;
  uint64_t duration_sec;
  bool operator==(const PipelineRun&) const = default;
};

class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    audio_.set_default_input(pal::InputDevice{"mic", "Test Mic", {16'000, 1, pal::SampleFormat::I16}});
    auto conn = db::init_db(dir_.path());
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(security::create_audit_table(*conn).has_value());
    db_ = std::make_unique<db::DbState>(std::move(*conn));
    hooks_.process_recording = [this](const std::string& id, const std::string& path, uint64_t seconds)
        -> std::expected<void, std::string> {
      runs_.push_back({id, path, seconds});
      return {};
    };
  }
  RecordingScope scope() { return {capture_, db_.get(), &orchestrator_, events_, hooks_}; }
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
  std::vector<PipelineRun> runs_;
};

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
  for (const auto& c : {Case{7, "error|録音が短すぎます", false}, Case{8, "processing|NULL", true}}) {
    runs_.clear();
    auto s = scope();
    auto id = start_recording(s, std::nullopt);
    ASSERT_TRUE(id.has_value());
    play(*id, c.seconds);
    auto result = stop_recording(s);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->duration_sec, static_cast<uint64_t>(c.seconds));
    EXPECT_EQ(sql("SELECT status || '|' || IFNULL(title, 'NULL') FROM meetings WHERE id = '" + *id + "'"), c.row);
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
    EXPECT_TRUE(toggled.error().starts_with(c.prefix)) << toggled.error();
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

TEST_F(RecordingTest, ErrorTexts) {
  auto s = scope();
  EXPECT_EQ(stop_recording(s).error(), "No recording in progress");
  EXPECT_EQ(capture_state(), R"({"state":"Idle"})");
  testing::break_lock(capture_);
  for (const auto& error : {start_recording(s, std::nullopt).error(), stop_recording(s).error(),
                            toggle_recording(s).error(), get_capture_state(capture_).error()}) {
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

void write_spool(const std::filesystem::path& path, size_t samples, int16_t level) {
  std::vector<int16_t> data(samples, level);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), samples * 2);
}

TEST_F(RecordingTest, RecoveryKeepsInterruptedAudioAndResumesSavedRecordings) {
  std::filesystem::create_directories(recordings());
  const auto wav = recordings() / "with-wav.wav";
  ASSERT_TRUE(write_wav(wav, std::vector<int16_t>(16'000 * 2, 500)).has_value());
  write_spool(recordings() / "with-spools.mic.spool", 16'000 * 20, 2000);
  write_spool(recordings() / "with-spools.system.spool", 16'000 * 19, 1000);
  const auto saved = recordings() / "saved.wav";
  ASSERT_TRUE(write_wav(saved, std::vector<int16_t>(16'000, 500)).has_value());
  {
    auto held = db_->lock();
    using testing::insert_meeting_row;
    insert_meeting_row(**held, {.id = "with-wav", .status = "recording", .title = "定例"});
    insert_meeting_row(**held, {.id = "with-spools", .status = "recording"});
    insert_meeting_row(**held, {.id = "nothing", .status = "recording", .title = "空"});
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
  EXPECT_EQ(row("with-wav"), "interrupted|2|" + wav.string() + "|定例");
  EXPECT_EQ(row("with-spools"), "interrupted|20|" + (recordings() / "with-spools.wav").string() + "|NULL");
  EXPECT_FALSE(std::filesystem::exists(recordings() / "with-spools.mic.spool"));
  EXPECT_EQ(row("nothing"), "interrupted|NULL|NULL|空");
  EXPECT_EQ(row("resume"), "processing|NULL|" + saved.string() + "|NULL");
  EXPECT_EQ(row("short"), "error|5|" + saved.string() + "|録音が短すぎます");
  EXPECT_EQ(row("gone"), "processing|NULL|" + (recordings() / "x.wav").string() + "|NULL");
  EXPECT_EQ(runs_, (std::vector<PipelineRun>{{"resume", saved.string(), 8}}));
  using Sent = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(notifications.sent(),
            (Sent{{"録音が中断されました", "「定例」の録音中にアプリが終了しました。録音データは保存されています。"},
                  {"録音が中断されました", "「不明な会議」の録音中にアプリが終了しました。録音データは保存されています。"},
                  {"録音が中断されました", "「空」の録音中にアプリが終了しました。"},
                  {"録音を保存しました", "「録音」の議事録を作成しています…"}}));
}

TEST_F(RecordingTest, WithoutInterruptedRecordingsRecoveryChangesNothing) {
  std::filesystem::create_directories(recordings());
  const auto saved = recordings() / "saved.wav";
  ASSERT_TRUE(write_wav(saved, std::vector<int16_t>(16'000, 500)).has_value());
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
