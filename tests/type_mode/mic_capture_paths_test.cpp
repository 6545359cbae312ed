// The microphone capture's paths and failures with scripted devices: the
// exact device configurations and buffer timings a real server cannot be
// made to produce on demand.
#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "audio/convert.hpp"
#include "support/pal/fake_audio.hpp"
#include "support/log_capture.hpp"
#include "type_mode/mic_capture.hpp"

namespace quil::type_mode {
namespace {

using namespace std::chrono_literals;

pal::InputDevice paths_device(uint32_t rate, uint16_t channels, pal::SampleFormat format) {
  return {.id = "mic", .name = "Test Mic", .config = {rate, channels, format}};
}

// A capture on its own thread, started and waiting for buffers.
class PathsRun {
 public:
  PathsRun(pal::FakeAudioSystem& audio, VoiceBatch& batch) : audio_(audio) {
    thread_ = std::thread([&] {
      result_ = run_mic_capture_ondevice(audio, batch, running_, [this](float level) { levels_.push_back(level); },
                                         settings_, {.poll = 5ms});
    });
    while (!audio.input_started()) std::this_thread::sleep_for(1ms);
  }
  std::expected<void, std::string> stop() {
    running_.store(false);
    thread_.join();
    return result_;
  }
  std::vector<float> levels_;

 private:
  pal::FakeAudioSystem& audio_;
  VoiceTypingSettings settings_;
  std::atomic<bool> running_{true};
  std::expected<void, std::string> result_;
  std::thread thread_;
};

TEST(VoiceMicCapturePaths, SixteenKilohertzMonoIsTakenDirectlyWithoutNoiseCancelling) {
  pal::FakeAudioSystem audio;
  audio.set_default_input(paths_device(16'000, 1, pal::SampleFormat::I16));
  audio::nc_enabled().store(true);
  quil::testing::LogCapture logs("quil::type_mode");
  VoiceBatch batch;
  PathsRun run(audio, batch);
  const std::vector<int16_t> first{100, -200, 300}, second{0, 0};
  ASSERT_TRUE(audio.deliver_i16(first));
  ASSERT_TRUE(audio.deliver_i16(second));
  ASSERT_TRUE(run.stop());
  audio::nc_enabled().store(false);
  EXPECT_EQ(batch.samples, (std::vector<int16_t>{100, -200, 300, 0, 0}));
  ASSERT_EQ(run.levels_.size(), 2u);
  EXPECT_EQ(run.levels_[1], 0.0f) << "a silent buffer reads 0";
  EXPECT_TRUE(logs.has("info on-device mic capture started (16kHz mono i16 direct)"));
  EXPECT_FALSE(logs.contains("noise cancellation enabled"));
}

TEST(VoiceMicCapturePaths, ABusyBatchDelaysSamplesButLosesNone) {
  pal::FakeAudioSystem audio;
  audio.set_default_input(paths_device(16'000, 1, pal::SampleFormat::I16));
  VoiceBatch batch;
  PathsRun run(audio, batch);
  std::vector<int16_t> expected;
  {
    std::lock_guard reading(batch.mutex);  // the session reads the buffer meanwhile
    for (int16_t b = 1; b <= 3; ++b) {
      std::vector<int16_t> buffer(160, b);
      ASSERT_TRUE(audio.deliver_i16(buffer));
      expected.insert(expected.end(), buffer.begin(), buffer.end());
    }
  }
  std::vector<int16_t> last(160, 4);
  ASSERT_TRUE(audio.deliver_i16(last));
  expected.insert(expected.end(), last.begin(), last.end());
  EXPECT_EQ(batch.samples, expected) << "held-back samples join with the next buffer, in order";
  ASSERT_TRUE(run.stop());
}

TEST(VoiceMicCapturePaths, FortyEightKilohertzFloatIsCancelledAndConvertedWhole) {
  pal::FakeAudioSystem audio;
  audio.set_default_input(paths_device(48'000, 2, pal::SampleFormat::F32));
  audio::nc_enabled().store(true);
  quil::testing::LogCapture logs("quil::type_mode");
  VoiceBatch batch;
  PathsRun run(audio, batch);
  std::vector<float> stereo(2 * 441, 0.1f);  // buffers that are no whole number of 10 ms frames
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(audio.deliver_f32(stereo));
  ASSERT_TRUE(run.stop());
  audio::nc_enabled().store(false);
  EXPECT_TRUE(logs.has("info on-device: noise cancellation enabled"));
  EXPECT_TRUE(logs.has("info on-device mic capture started (resampling from 48000Hz)"));
  // 8,820 samples at 48 kHz: 18 whole frames (8,640) leave the canceller,
  // a third of them at 16 kHz once the converter is flushed.
  EXPECT_NEAR(static_cast<double>(batch.samples.size()), 2880.0, 2.0);
  EXPECT_EQ(run.levels_.size(), 20u);
}

TEST(VoiceMicCapturePaths, SetUpFailuresSayWhy) {
  struct Case {
    std::optional<pal::InputDevice> device;
    std::optional<pal::PalError> open, start;
    std::string error;
  } cases[] = {
      {std::nullopt, {}, {}, "no audio input device available"},
      {paths_device(48'000, 1, pal::SampleFormat::U8), {}, {}, "unsupported sample format: U8"},
      {paths_device(48'000, 1, pal::SampleFormat::F32), pal::PalError::platform("busy"), {},
       "failed to build input stream: " + pal::PalError::platform("busy").message()},
      {paths_device(48'000, 1, pal::SampleFormat::F32), {}, pal::PalError::platform("gone"),
       "failed to start audio stream: " + pal::PalError::platform("gone").message()},
  };
  for (const auto& c : cases) {
    pal::FakeAudioSystem audio;
    audio.set_default_input(c.device);
    audio.fail_open_input(c.open);
    audio.fail_start_input(c.start);
    VoiceBatch batch;
    std::atomic<bool> running{true};
    EXPECT_EQ(run_mic_capture_ondevice(audio, batch, running, {}).error(), c.error);
  }
}

}  // namespace
}  // namespace quil::type_mode
