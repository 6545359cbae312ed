// The playback commands against the fake output device: the tracker's
// positions on a manual clock, what the device is handed after each reply,
// and the failures.
#include "audio/playback.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/pal/fake_audio.hpp"
#include "support/app_data.hpp"
#include "support/audio_fixtures.hpp"
#include "support/eventually.hpp"
#include "support/gate.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"

namespace quil::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AudioFormat;

constexpr uint32_t kDeviceRate = 48'000;

class Playback : public ::testing::Test {
 protected:
  Playback() { audio_.set_default_output(pal::OutputDevice{"speakers", "Speakers", {kDeviceRate, 2, pal::SampleFormat::F32}}); }

  std::string recording(const std::string& name, std::span<const int16_t> samples, AudioFormat format = AudioFormat::Wav) {
    const fs::path path = app_.recordings_dir() / name;
    testing::write_audio(path, format, samples, 16'000);
    return path.string();
  }
  PlaybackManagerState& state(PlaybackOptions options = {}) {
    if (!state_) state_ = std::make_unique<PlaybackManagerState>(audio_, app_.folders(), clock_, options);
    return *state_;
  }
  // The left channel of the next frames the device asks for; empty when no
  // output is open.
  std::vector<float> pull(size_t frames) {
    auto block = audio_.pull_f32(frames);
    std::vector<float> left;
    if (!block) return left;
    for (size_t i = 0; i < block->size(); i += 2) left.push_back((*block)[i]);
    return left;
  }
  // The mean of pulled samples past the resampler's first moments.
  double level_heard() {
    auto heard = pull(4'800);
    double sum = 0;
    for (size_t i = 1'000; i < heard.size(); ++i) sum += heard[i];
    return heard.size() > 1'000 ? sum / (heard.size() - 1'000) * 32767 : 0;
  }
  double tracked_position() { return *state().playback_position(); }

  testing::AppDataDir app_;
  pal::FakeAudioSystem audio_;
  testing::ManualClock clock_;
  std::unique_ptr<PlaybackManagerState> state_;  // last: its thread ends before the rest goes
};

// Zero crossings a second of the signal, so twice its frequency.
double crossings_per_second(std::span<const float> samples, uint32_t rate) {
  int crossings = 0;
  for (size_t i = 1; i < samples.size(); ++i) crossings += (samples[i - 1] < 0) != (samples[i] < 0) ? 1 : 0;
  return crossings * static_cast<double>(rate) / samples.size();
}

TEST_F(Playback, BeforeAnyStartNothingIsLoaded) {
  EXPECT_EQ(tracked_position(), 0.0);
  EXPECT_EQ(state().playback_toggle(), false);
  EXPECT_EQ(state().playback_seek(5).error(), "No active playback");
  EXPECT_TRUE(state().playback_stop());
  EXPECT_EQ(audio_.outputs_opened(), 0u);
}

// One recording of 60 s driven through every command; after each step the
// answer and the tracked position.
TEST_F(Playback, PositionFollowsTheClockAcrossPauseSeekAndSpeed) {
  const std::string path = recording("m1.wav", std::vector<int16_t>(60 * 16'000));
  struct Step {
    const char* what;
    double arg;       // seek offset, speed
    int advance_ms;   // on the clock before the step
    double answer;    // seek: target; toggle: 1 playing / 0 paused; else unused
    double position;  // afterwards
  };
  const Step steps[] = {
      {"start", 0, 0, 0, 0.0},
      {"position", 0, 5'000, 0, 5.0},
      {"toggle", 0, 0, 0, 5.0},  // paused
      {"position", 0, 10'000, 0, 5.0},
      {"seek", 20, 0, 25.0, 25.0},  // stays paused
      {"position", 0, 3'000, 0, 25.0},
      {"toggle", 0, 0, 1, 25.0},  // playing
      {"position", 0, 2'000, 0, 27.0},
      {"speed", 2.0, 0, 0, 27.0},
      {"position", 0, 3'000, 0, 33.0},
      {"seek", -100, 0, 0.0, 0.0},
      {"position", 0, 10'000, 0, 20.0},
      {"seek", 1'000, 0, 60.0, 60.0},  // the length
      {"position", 0, 5'000, 0, 60.0},
      {"speed", 1.0, 0, 0, 60.0},
      {"seek", -10, 0, 50.0, 50.0},
      {"toggle", 0, 0, 0, 50.0},
      {"speed", 0.5, 1'000, 0, 50.0},  // paused: only re-based
      {"toggle", 0, 0, 1, 50.0},
      {"position", 0, 4'000, 0, 52.0},
      {"stop", 0, 0, 0, 0.0},
      {"position", 0, 4'000, 0, 0.0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.what) + " " + std::to_string(step.arg));
    clock_.advance(std::chrono::milliseconds(step.advance_ms));
    const std::string what = step.what;
    if (what == "start") {
      ASSERT_TRUE(state().playback_start(path));
    } else if (what == "toggle") {
      EXPECT_EQ(state().playback_toggle(), step.answer == 1);
    } else if (what == "seek") {
      auto target = state().playback_seek(step.arg);
      ASSERT_TRUE(target) << target.error();
      EXPECT_DOUBLE_EQ(*target, step.answer);
    } else if (what == "speed") {
      ASSERT_TRUE(state().playback_set_speed(static_cast<float>(step.arg)));
    } else if (what == "stop") {
      ASSERT_TRUE(state().playback_stop());
    }
    EXPECT_NEAR(tracked_position(), step.position, 1e-9);
  }
  EXPECT_FALSE(state().tracker()->path.has_value());
  EXPECT_EQ(state().tracker()->duration_secs, 60.0);  // stop keeps the length
}

TEST_F(Playback, AtDoubleSpeedASixtySecondRecordingEndsAfterThirtySeconds) {
  const std::string path = recording("m1.wav", std::vector<int16_t>(60 * 16'000));
  ASSERT_TRUE(state().playback_set_speed(2.0f));
  ASSERT_TRUE(state().playback_start(path));
  clock_.advance(30s);
  EXPECT_DOUBLE_EQ(tracked_position(), 60.0);
  clock_.advance(10s);
  EXPECT_DOUBLE_EQ(tracked_position(), 60.0);
}

TEST_F(Playback, StartRaisesASlowSpeedToATenthAndStopKeepsIt) {
  const std::string path = recording("m1.wav", std::vector<int16_t>(16'000));
  ASSERT_TRUE(state().playback_set_speed(0.05f));
  EXPECT_FLOAT_EQ(state().tracker()->speed, 0.05f);
  ASSERT_TRUE(state().playback_start(path));
  EXPECT_FLOAT_EQ(state().tracker()->speed, 0.1f);
  ASSERT_TRUE(state().playback_stop());
  EXPECT_FLOAT_EQ(state().tracker()->speed, 0.1f);
}

// The seek's answer comes once the thread has re-opened the file there, so
// the device's very next block is from the new place.
TEST_F(Playback, TheDeviceHearsTheNewPlaceOnceTheReplyCame) {
  const std::string path = recording("m1.wav", testing::level_steps(10, 16'000));  // second k holds (k + 1) * 1000
  ASSERT_TRUE(state().playback_start(path));
  ASSERT_EQ(state().playback_seek(3), 3.0);
  EXPECT_NEAR(level_heard(), 4'000, 20);
  EXPECT_EQ(state().playback_toggle(), false);
  for (float s : pull(2'000)) ASSERT_EQ(s, 0.0f);  // paused: silence, nothing consumed
  EXPECT_EQ(state().playback_seek(2), 5.0);  // from the paused place
  for (float s : pull(2'000)) ASSERT_EQ(s, 0.0f);  // still paused, at the new place
  EXPECT_EQ(state().playback_toggle(), true);
  EXPECT_NEAR(level_heard(), 6'000, 20);
}

TEST_F(Playback, TheSpeedScalesTheFilesRateSoThePitchFollows) {
  const std::string path = recording("tone.wav", testing::sine(1'000, 3.0, 16'000));
  ASSERT_TRUE(state().playback_start(path));
  struct Case {
    float speed;
    double heard_hz;
  };
  for (const Case& c : {Case{1.0f, 1'000}, Case{2.0f, 2'000}, Case{0.5f, 500}}) {
    SCOPED_TRACE(c.speed);
    ASSERT_TRUE(state().playback_set_speed(c.speed));
    ASSERT_TRUE(state().playback_seek(-100));  // re-opens at the speed
    const auto heard = pull(4'800);
    ASSERT_EQ(heard.size(), 4'800u);
    EXPECT_NEAR(crossings_per_second(std::span(heard).subspan(500), kDeviceRate) / 2, c.heard_hz, c.heard_hz * 0.03);
  }
}

TEST_F(Playback, ASpeedTheDeviceCannotTakeKeepsPlaybackRunning) {
  const std::string path = recording("tone.wav", testing::sine(1'000, 3.0, 16'000));
  ASSERT_TRUE(state().playback_start(path));
  for (float speed : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), 1e9f}) {
    SCOPED_TRACE(speed);
    ASSERT_TRUE(state().playback_set_speed(speed));
    ASSERT_TRUE(state().playback_seek(-100));  // the thread still answers
    const auto heard = pull(4'800);
    ASSERT_EQ(heard.size(), 4'800u);
    EXPECT_NEAR(crossings_per_second(std::span(heard).subspan(500), kDeviceRate) / 2, 1'000, 30);  // at the normal speed
  }
  EXPECT_EQ(state().playback_toggle(), false);
}

TEST_F(Playback, AfterTheLastSampleTheDeviceGetsSilenceAndTogglesStillAnswer) {
  const std::string path = recording("short.wav", testing::level_steps(1, 16'000));
  ASSERT_TRUE(state().playback_start(path));
  ASSERT_EQ(state().playback_seek(100), 1.0);  // the length: nothing left to play
  for (float s : pull(4'800)) ASSERT_EQ(s, 0.0f);
  EXPECT_EQ(state().playback_toggle(), false);
  EXPECT_EQ(state().playback_toggle(), true);
  for (float s : pull(4'800)) ASSERT_EQ(s, 0.0f);
}

// Only files inside the recordings folders are read, and only WAV files
// are started; a refused path opens nothing and the current playback goes on.
TEST_F(Playback, StartAndDurationRefuseOtherPathsAndFormats) {
  const std::string playing = recording("m1.wav", std::vector<int16_t>(16'000));
  const std::string mp3 = recording("m2.mp3", testing::sine(440, 1.0, 16'000), AudioFormat::Mp3);
  testing::TempDir outside;
  const fs::path foreign = outside.path() / "private.wav";
  testing::write_audio(foreign, AudioFormat::Wav, std::vector<int16_t>(16'000), 16'000);
  fs::create_symlink(foreign, app_.recordings_dir() / "link.wav");
  ASSERT_TRUE(state().playback_start(playing));
  ASSERT_TRUE(testing::eventually([&] { return audio_.outputs_opened() == 1; }));

  struct Case {
    std::string path;
    std::string error;
    ErrorKind kind;  // of the duration's refusal
  };
  const Case cases[] = {
      {foreign.string(), "Cannot open WAV: outside the recordings folders", ErrorKind::NotPermitted},
      {(app_.recordings_dir() / ".." / "quil.db").string(), "Cannot open WAV: outside the recordings folders",
       ErrorKind::NotPermitted},
      {(app_.recordings_dir() / "link.wav").string(), "Cannot open WAV: a symbolic link is not followed",
       ErrorKind::NotPermitted},
      {app_.video_dir().string(), "Cannot open WAV: not a regular file", ErrorKind::NotPermitted},
      {(app_.recordings_dir() / "missing.wav").string(), "Cannot open WAV: No such file or directory", ErrorKind::NotFound},
      {mp3, "Cannot open WAV: not a WAV file", ErrorKind::Other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(state().playback_start(c.path).error(), c.error) << c.path;
    EXPECT_EQ(playback_duration(app_.folders(), c.path).error(), (CommandError{c.kind, c.error})) << c.path;
  }
  EXPECT_EQ(state().tracker()->path, playing);
  EXPECT_EQ(audio_.outputs_opened(), 1u);
}

TEST_F(Playback, DurationIsTheHeadersLength) {
  struct Case {
    uint16_t channels;
    size_t samples;  // all channels
  };
  for (const Case& c : {Case{1, 480'000}, Case{2, 960'000}}) {
    const fs::path path = app_.recordings_dir() / "m.wav";
    testing::write_audio(path, AudioFormat::Wav, std::vector<int16_t>(c.samples), 16'000, c.channels);
    EXPECT_EQ(playback_duration(app_.folders(), path.string()), 30.0);
  }
}

// The engine's own failures come back through the seek's reply.
TEST_F(Playback, ASeekThatCannotReopenFailsAndLeavesNothingPlaying) {
  const std::string path = recording("m1.wav", testing::level_steps(5, 16'000));
  struct Case {
    std::function<void()> damage;
    std::string error;
  };
  const Case cases[] = {
      {[&] { fs::remove(path); }, "Seek failed: Cannot open file: No such file or directory"},
      {[&] { testing::write_file(path, "not audio at all"); }, "Seek failed: Decode error: Unrecognized format"},
      {[&] { audio_.set_default_output(std::nullopt); }, "Seek failed: Audio output: Device not found: default output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    testing::write_audio(path, AudioFormat::Wav, testing::level_steps(5, 16'000), 16'000);
    audio_.set_default_output(pal::OutputDevice{"speakers", "Speakers", {kDeviceRate, 2, pal::SampleFormat::F32}});
    ASSERT_TRUE(state().playback_start(path));
    clock_.advance(1s);
    ASSERT_EQ(state().playback_seek(1), 2.0);
    const PositionTracker before = *state().tracker();
    c.damage();
    testing::LogCapture log("quil::audio::playback");
    EXPECT_EQ(state().playback_seek(1).error(), c.error);
    EXPECT_TRUE(log.has("error playback seek failed: " + c.error.substr(std::string("Seek failed: ").size())));
    EXPECT_EQ(state().tracker()->base_secs, before.base_secs);
    EXPECT_EQ(state().tracker()->started_at, before.started_at);
    EXPECT_FALSE(audio_.output_started());  // the earlier playback was released
    EXPECT_EQ(state().playback_toggle(), false);  // the thread is idle
  }
}

// A start does not wait: what the thread then finds wrong is only logged.
TEST_F(Playback, AFileThatBreaksAfterStartIsLogged) {
  struct Case {
    std::function<void(const std::string&)> damage;
    std::string line;
  };
  const Case cases[] = {
      {[](const std::string& p) { fs::remove(p); }, "error playback start failed: Cannot open file: No such file or directory"},
      {[](const std::string& p) { testing::write_file(p, "not audio"); }, "error playback start failed: Decode error: Unrecognized format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto gate = std::make_shared<testing::Gate>();
    audio_.set_open_output_hook([gate](const pal::OutputDevice&) -> std::optional<pal::PalError> {
      gate->pass();
      return std::nullopt;
    });
    const std::string path = recording("m1.wav", std::vector<int16_t>(16'000));
    testing::LogCapture log("quil::audio::playback");
    ASSERT_TRUE(state().playback_start(path));
    ASSERT_TRUE(gate->await_arrivals(1));  // the thread waits for the device
    c.damage(path);
    gate->open();
    ASSERT_TRUE(testing::eventually([&] { return log.has(c.line); })) << log.text();
    EXPECT_EQ(state().tracker()->path, path);  // the tracker counts on regardless
  }
}

TEST_F(Playback, ABusyThreadTimesTheWaitingCommandsOut) {
  testing::Gate gate;
  audio_.set_open_output_hook([&](const pal::OutputDevice&) -> std::optional<pal::PalError> {
    gate.pass();
    return std::nullopt;
  });
  const std::string path = recording("m1.wav", testing::level_steps(5, 16'000));
  auto& s = state(PlaybackOptions{.toggle_wait = 50ms, .seek_wait = 50ms});
  ASSERT_TRUE(s.playback_start(path));
  ASSERT_TRUE(gate.await_arrivals(1));  // held in the device's opening
  clock_.advance(1s);
  EXPECT_EQ(s.playback_toggle().error(), "Recv: timed out waiting on channel");
  EXPECT_EQ(s.playback_seek(2).error(), "Seek timed out: timed out waiting on channel");
  EXPECT_NEAR(tracked_position(), 1.0, 1e-9);  // the tracker is unchanged
  EXPECT_TRUE(s.tracker()->started_at.has_value());
  gate.open();
  // The queued toggle and seek (to 3 s, playing) still happen.
  ASSERT_TRUE(testing::eventually([&] { return audio_.outputs_opened() == 2 && audio_.output_started(); }));
  EXPECT_NEAR(level_heard(), 4'000, 20);
}

}  // namespace
}  // namespace quil::audio
