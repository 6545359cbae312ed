// The recording commands over the fake audio system and a real store:
// rows, audit records, events and the hand-off, in the order they happen.
#include "audio/recording.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "command/events.hpp"
#include "db/meetings.hpp"
#include "pal/fake_audio.hpp"
#include "security/audit.hpp"
#include "support/broken_lock.hpp"
#include "support/eventually.hpp"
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

}  // namespace
}  // namespace quil::audio
