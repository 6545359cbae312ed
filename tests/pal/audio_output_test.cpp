#include "pal/audio_output.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <limits>
#include <thread>

#include "support/pal/fake_audio.hpp"
#include "support/eventually.hpp"
#include "support/gate.hpp"
#include "support/log_capture.hpp"

namespace quil::pal {
namespace {

OutputDevice output_device(std::string id, uint16_t channels = 2, SampleFormat format = SampleFormat::F32) {
  return OutputDevice{std::move(id), "Speakers", {48'000, channels, format}};
}

TEST(OutputSamples, FloatBecomesSixteenBitsTruncatedAndLimited) {
  struct Case {
    float in;
    int16_t out;
  };
  const Case cases[] = {{0.0f, 0},         {1.0f, 32'767},   {-1.0f, -32'767}, {0.5f, 16'383},
                        {-0.5f, -16'383},  {2.0f, 32'767},   {-2.0f, -32'768}, {std::numeric_limits<float>::quiet_NaN(), 0},
                        {1e-5f, 0}};
  for (const Case& c : cases) EXPECT_EQ(output_i16(c.in), c.out) << c.in;
}

TEST(OutputSamples, MonoGoesToEveryChannelOfItsFrame) {
  const float mono[] = {0.25f, -1.0f};
  std::vector<float> f32(6, 9.0f);
  spread_mono(mono, f32, 2);
  EXPECT_EQ(f32, (std::vector<float>{0.25f, 0.25f, -1.0f, -1.0f, 9.0f, 9.0f}));  // the third frame is left as it was
  std::vector<int16_t> i16(6, 0);
  spread_mono(mono, i16, 3);
  EXPECT_EQ(i16, (std::vector<int16_t>{8'191, 8'191, 8'191, -32'767, -32'767, -32'767}));
}

TEST(DefaultOutput, FallsBackToTheFirstOtherDeviceThatOpens) {
  FakeAudioSystem audio;
  audio.set_default_output(output_device("default"));
  audio.set_outputs({output_device("default"), output_device("broken"), output_device("usb")});
  audio.set_open_output_hook([](const OutputDevice& d) -> std::optional<PalError> {
    if (d.id == "usb") return std::nullopt;
    return PalError::platform("busy " + d.id);
  });
  auto make = [](const OutputDevice&) { return OutputCallbacks{}; };
  auto opened = open_default_output(audio, make);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->device.id, "usb");

  audio.set_outputs({output_device("default"), output_device("broken")});
  EXPECT_EQ(open_default_output(audio, make).error(), PalError::platform("busy default"));  // the default's error
  audio.set_default_output(std::nullopt);
  audio.set_outputs({});
  EXPECT_EQ(open_default_output(audio, make).error().kind(), PalError::Kind::DeviceNotFound);
}

class DevicePlayback : public ::testing::Test {
 protected:
  DevicePlayback() { audio_.set_default_output(output_device("speakers")); }
  FakeAudioSystem audio_;
};

TEST_F(DevicePlayback, WritesAreNotActiveUntilStartedAndAfterStop) {
  DeviceAudioPlayback playback(audio_, 48'000);
  const int16_t block[] = {1, 2, 3};
  EXPECT_EQ(playback.write_chunk(block, 48'000).error(), PalError::not_active());
  ASSERT_TRUE(playback.start());
  EXPECT_TRUE(playback.is_playing());
  ASSERT_TRUE(playback.start());  // a no-op
  ASSERT_TRUE(playback.stop());
  EXPECT_FALSE(playback.is_playing());
  ASSERT_TRUE(playback.stop());  // again: nothing to do
  EXPECT_EQ(playback.write_chunk(block, 48'000).error(), PalError::not_active());
}

TEST_F(DevicePlayback, QueuedSamplesPlayOnEveryChannelThenSilence) {
  DeviceAudioPlayback playback(audio_, 48'000);
  ASSERT_TRUE(playback.start());
  ASSERT_TRUE(testing::eventually([&] { return audio_.output_started(); }));
  const int16_t block[] = {32'767, -32'767, 16'384};
  ASSERT_TRUE(playback.write_chunk(block, 48'000));
  std::vector<float> heard;
  ASSERT_TRUE(testing::eventually([&] {
    auto pulled = audio_.pull_f32(4);
    for (size_t i = 0; i < pulled->size(); i += 2) {
      EXPECT_EQ((*pulled)[i], (*pulled)[i + 1]);  // both channels alike
      if ((*pulled)[i] != 0.0f || !heard.empty()) heard.push_back((*pulled)[i]);
    }
    return heard.size() >= 4;
  }));
  EXPECT_FLOAT_EQ(heard[0], 1.0f);
  EXPECT_FLOAT_EQ(heard[1], -1.0f);
  EXPECT_FLOAT_EQ(heard[2], 16'384 / 32767.0f);
  EXPECT_EQ(heard[3], 0.0f);  // the queue ran dry
  playback.stop_sync();
  EXPECT_FALSE(audio_.output_started());  // the stream is torn down
}

TEST_F(DevicePlayback, ASixteenBitDeviceGetsConvertedSamples) {
  audio_.set_default_output(output_device("speakers", 1, SampleFormat::I16));
  DeviceAudioPlayback playback(audio_, 48'000);
  ASSERT_TRUE(playback.start());
  ASSERT_TRUE(testing::eventually([&] { return audio_.output_started(); }));
  const int16_t block[] = {-32'767, 100};
  ASSERT_TRUE(playback.write_chunk(block, 48'000));
  std::vector<int16_t> heard;
  ASSERT_TRUE(testing::eventually([&] {
    const auto pulled = audio_.pull_i16(2);
    for (int16_t s : *pulled) {
      if (s != 0) heard.push_back(s);
    }
    return heard.size() >= 2;
  }));
  EXPECT_EQ(heard, (std::vector<int16_t>{-32'767, 100}));
}

TEST_F(DevicePlayback, AnotherRateIsPlayedAsItIsWithAWarning) {
  testing::LogCapture log("quil::pal::audio_output");
  DeviceAudioPlayback playback(audio_, 48'000);
  ASSERT_TRUE(playback.start());
  ASSERT_TRUE(testing::eventually([&] { return audio_.output_started(); }));
  const std::vector<int16_t> block(480, 1'000);
  ASSERT_TRUE(playback.write_chunk(block, 24'000));
  EXPECT_TRUE(log.has("warning audio_playback::write_chunk: rate mismatch 24000 != 48000 — passthrough (expect distortion)"));
  size_t heard = 0;
  ASSERT_TRUE(testing::eventually([&] {
    const auto pulled = audio_.pull_f32(100);
    for (float s : *pulled) heard += s != 0.0f ? 1 : 0;
    return heard >= 2 * 480;
  }));
  EXPECT_EQ(heard, 2u * 480);  // all 480, on both channels, no more
}

TEST_F(DevicePlayback, WithoutADeviceWritesFailUntilStopThenAStartWorks) {
  testing::LogCapture log("quil::pal::audio_output");
  audio_.set_default_output(std::nullopt);
  DeviceAudioPlayback playback(audio_, 48'000);
  ASSERT_TRUE(playback.start());
  const int16_t block[] = {1};
  ASSERT_TRUE(testing::eventually([&] { return !playback.write_chunk(block, 48'000); }));
  EXPECT_EQ(playback.write_chunk(block, 48'000).error(),
            PalError::platform("send to playback thread failed: sending on a closed channel"));
  EXPECT_TRUE(log.has("error linux audio_playback thread error: no default output device"));
  EXPECT_TRUE(playback.is_playing());  // until stopped
  ASSERT_TRUE(playback.stop());
  audio_.set_default_output(output_device("speakers"));
  ASSERT_TRUE(playback.start());
  EXPECT_TRUE(playback.write_chunk(block, 48'000));
}

TEST_F(DevicePlayback, AFullChannelHoldsTheWriterUntilTheThreadTakesOne) {
  // The thread waits in the device's opening, so nothing is taken yet.
  testing::Gate gate;
  audio_.set_open_output_hook([&](const OutputDevice&) -> std::optional<PalError> {
    gate.pass();
    return std::nullopt;
  });
  DeviceAudioPlayback playback(audio_, 48'000);
  ASSERT_TRUE(playback.start());
  const int16_t block[] = {1};
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(playback.write_chunk(block, 48'000));
  std::atomic<bool> seventeenth{false};
  std::thread writer([&] {
    (void)playback.write_chunk(block, 48'000);
    seventeenth = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(seventeenth.load());
  gate.open();
  writer.join();
  EXPECT_TRUE(seventeenth.load());
}

}  // namespace
}  // namespace quil::pal
