// The translation audio sources on the fake audio system, the fake system
// audio and a real speaker ring file.
#include "translation/audio_sources.hpp"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "ipc/ring_buffer.hpp"
#include "support/pal/fake_audio.hpp"
#include "support/channel_wait.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace quil::translation {
namespace {

using namespace std::chrono_literals;
using quil::testing::eventually;

double tone_at(double hz, double rate, size_t n) { return 0.5 * std::sin(2.0 * std::numbers::pi * hz * n / rate); }

// How far the 24 kHz samples are from the tone they should be, past the
// resampler's start-up.
double worst_error(const std::vector<int16_t>& got, double hz, size_t skip) {
  double worst = 0.0;
  for (size_t n = skip; n < got.size(); ++n) worst = std::max(worst, std::abs(got[n] / 32767.0 - tone_at(hz, 24'000, n)));
  return worst;
}

// A 48 kHz stereo microphone: pairs averaged, 100 ms chunks at 24 kHz, the
// voice at its own pitch.
TEST(MicCapture, SendsHundredMillisecondChunksAt24kHzFromAStereoDevice) {
  pal::FakeAudioSystem audio;
  audio.set_default_input(pal::InputDevice{"mic", "Test microphone", {48'000, 2, pal::SampleFormat::F32}});
  auto [tx, rx] = util::make_channel<AudioChunk>(64);
  MicCapture mic(audio);
  ASSERT_TRUE(mic.start(std::move(tx)).has_value());
  EXPECT_FALSE(mic.start(util::make_channel<AudioChunk>(1).first).has_value());  // already running
  ASSERT_TRUE(eventually([&] { return audio.input_started(); }));
  size_t n = 0;
  for (int buffer = 0; buffer < 100; ++buffer) {  // 1 s in 10 ms buffers
    std::vector<float> stereo;
    for (int i = 0; i < 480; ++i, ++n) {
      const auto v = static_cast<float>(tone_at(500, 48'000, n));
      stereo.push_back(v + 0.1f);  // the mean of the pair is the tone
      stereo.push_back(v - 0.1f);
    }
    ASSERT_TRUE(audio.deliver_f32(stereo));
  }
  std::vector<int16_t> got;
  while (auto chunk = rx.try_recv()) {
    EXPECT_EQ(chunk->size(), 2'400u);
    got.insert(got.end(), chunk->begin(), chunk->end());
  }
  mic.stop();
  EXPECT_FALSE(mic.running());
  EXPECT_EQ(got.size(), 9u * 2'400u);  // 46 whole blocks of 1,024 give 9 whole chunks
  EXPECT_LT(worst_error(got, 500, 100), 0.01);
}

TEST(MicCapture, WithoutADeviceTheThreadEndsAndAStartIsAcceptedAgain) {
  pal::FakeAudioSystem audio;
  audio.set_default_input(std::nullopt);
  MicCapture mic(audio);
  ASSERT_TRUE(mic.start(util::make_channel<AudioChunk>(1).first).has_value());
  EXPECT_TRUE(eventually([&] { return !mic.running(); }));
  EXPECT_TRUE(mic.start(util::make_channel<AudioChunk>(1).first).has_value());
  mic.stop();
}

// System audio arrives at whatever rate the platform reports.
TEST(SystemAudioPump, PassesServiceRateChunksAndResamplesOthersNeverAtAStaleRate) {
  auto shared = make_pump_shared();
  auto [tx, rx] = util::make_channel<AudioChunk>(64);
  std::vector<int16_t> at24(1'000, 7);
  ASSERT_EQ(pump_process_chunk(*shared, {at24, 0, 24'000}, tx), true);
  EXPECT_EQ(rx.try_recv(), at24);  // unchanged, no resampler

  // 16 kHz: each 1,024 samples give about 1,536; the rest waits.
  std::vector<int16_t> at16;
  for (size_t n = 0; n < 16'000; ++n) at16.push_back(static_cast<int16_t>(32767 * tone_at(500, 16'000, n)));
  ASSERT_EQ(pump_process_chunk(*shared, {at16, 0, 16'000}, tx), true);
  std::vector<int16_t> got;
  while (auto chunk = rx.try_recv()) got.insert(got.end(), chunk->begin(), chunk->end());
  EXPECT_NEAR(static_cast<double>(got.size()), 15.0 * 1'536 - 96, 2.0);  // less the filter's look-ahead
  EXPECT_LT(worst_error(got, 500, 100), 0.01);

  // A rate no resampler serves: dropped, not run at the 16 kHz ratio.
  auto zero = pump_process_chunk(*shared, {at16, 0, 0}, tx);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error(), "invalid sample rate: 0 Hz (must be > 0)");
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_EQ(pump_process_chunk(*shared, {std::vector<int16_t>(2'048), 0, 0}, tx), true);  // same rate: silently dropped
  EXPECT_FALSE(rx.try_recv().has_value());

  rx.close();
  EXPECT_EQ(pump_process_chunk(*shared, {at24, 0, 24'000}, tx), false);  // the session is gone
}

// What is played to the virtual speaker: 48 kHz frames become about 240
// samples each.
TEST(QuilSpeakerReader, ReadsRingFramesAsHalfRateChunksUntilStopped) {
  quil::testing::TempDir dir;
  const std::string path = (dir.path() / "quil-speaker.ipc").string();
  auto writer = ipc::RingBuffer::open_persistent(path);
  ASSERT_TRUE(writer.has_value());
  size_t n = 0;
  for (int f = 0; f < 50; ++f) {
    ipc::RingFrame frame;
    for (auto& s : frame.samples) s = static_cast<float>(tone_at(500, 48'000, n++));
    frame.sequence = static_cast<uint64_t>(f);
    ASSERT_TRUE((*writer)->write(frame));
  }
  auto [tx, rx] = util::make_channel<AudioChunk>(64);
  QuilSpeakerReader reader;
  ASSERT_TRUE(reader.start(std::move(tx), path).has_value());
  std::vector<int16_t> got;
  ASSERT_TRUE(eventually([&] {
    while (auto chunk = rx.try_recv()) got.insert(got.end(), chunk->begin(), chunk->end());
    return got.size() >= 50 * 240 - 64;
  }));
  reader.stop();
  EXPECT_FALSE(reader.running());
  EXPECT_LT(worst_error(got, 500, 100), 0.01);
}

}  // namespace
}  // namespace quil::translation
