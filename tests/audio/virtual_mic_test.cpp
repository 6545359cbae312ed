// The virtual-microphone daemon on the fake audio system and a real ring
// file: what reaches the ring, in which frames and with which numbers.
#include "audio/virtual_mic.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "app/store.hpp"
#include "audio/commands.hpp"
#include "support/pal/fake_audio.hpp"
#include "support/broken_lock.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace quil::audio {
namespace {

using testing::eventually;
namespace fs = std::filesystem;

pal::InputDevice virtual_mic_device(uint32_t rate, uint16_t channels, pal::SampleFormat format) {
  return {"mic", "Test microphone", {rate, channels, format}};
}

std::vector<float> tone(size_t count, size_t start = 0, double rate = 48'000.0) {
  std::vector<float> out(count);
  for (size_t i = 0; i < count; ++i) out[i] = 0.3f * static_cast<float>(std::sin(0.05 * static_cast<double>(start + i) * 48'000.0 / rate));
  return out;
}

TEST(VirtualMicPath, DownmixAveragesWholeFramesOnly) {
  EXPECT_EQ(downmix_to_mono_f32(std::vector<float>{0.5f, -0.5f, 1.0f, 1.0f, 0.25f}, 2), (std::vector<float>{0.0f, 1.0f}));
  EXPECT_EQ(downmix_to_mono_f32(std::vector<float>(7, 0.5f), 2).size(), 3u);
  EXPECT_EQ(downmix_to_mono_f32(std::vector<float>{1, 2, 3, 4, 5, 6}, 3), (std::vector<float>{2, 5}));
  EXPECT_EQ(downmix_to_mono_f32(std::vector<float>{0.1f, 0.2f}, 0), (std::vector<float>{0.1f, 0.2f}));
  EXPECT_TRUE(downmix_to_mono_f32(std::vector<float>{0.1f}, 2).empty());
}

TEST(VirtualMicPath, NoiseCancellingHandsOnWholeBlocksAndKeepsTheRest) {
  SharedNc nc;
  const struct {
    size_t call;
    size_t returned;
    size_t kept;
  } expected[] = {{1, 480, 32}, {2, 480, 64}, {14, 480, 448}, {15, 960, 0}};
  size_t call = 0;
  for (const auto& e : expected) {
    std::vector<float> out;
    while (call < e.call) out = apply_nc(tone(512, 512 * call++), &nc);
    EXPECT_EQ(out.size(), e.returned) << "call " << e.call;
    EXPECT_EQ(nc.state.pending.size(), e.kept) << "call " << e.call;
    for (float v : out) ASSERT_LE(std::abs(v), 1.0f);
  }
  // Busy or absent: the buffer passes as it is.
  const std::vector<float> loud(100, -1.0000305f);
  std::unique_lock busy(nc.lock);
  EXPECT_EQ(apply_nc(loud, &nc), loud);
  busy.unlock();
  EXPECT_EQ(apply_nc(loud, nullptr), loud);
}

class VirtualMicTest : public ::testing::Test {
 protected:
  void SetUp() override { audio_.set_default_input(virtual_mic_device(48'000, 1, pal::SampleFormat::F32)); }

  VirtualMicServices services() {
    VirtualMicServices s;
    s.audio = &audio_;
    s.ring_path = [this]() -> std::expected<std::string, std::string> { return ring_path_; };
    return s;
  }
  std::shared_ptr<ipc::RingBuffer> reader() {
    auto ring = ipc::RingBuffer::open_persistent(ring_path_);
    EXPECT_TRUE(ring) << ring.error();
    return ring ? *ring : nullptr;
  }
  std::vector<ipc::RingFrame> drain(ipc::RingBuffer& ring) {
    std::vector<ipc::RingFrame> frames;
    ipc::RingFrame frame;
    while (ring.read(frame)) frames.push_back(frame);
    return frames;
  }
  void started(VirtualMicManager& mic) {
    ASSERT_TRUE(mic.start());
    ASSERT_TRUE(eventually([&] { return audio_.input_started(); }));
  }

  testing::TempDir dir_;
  std::string ring_path_ = (dir_.path() / "quil-audio.ipc").string();
  pal::FakeAudioSystem audio_;
};

TEST_F(VirtualMicTest, DenoisedFramesReachTheRingNumberedFromZeroEachSession) {
  auto ring = reader();
  VirtualMicManager mic(services());
  started(mic);
  ASSERT_TRUE(mic.start()) << "a second start is a no-op";
  EXPECT_TRUE(mic.is_running());
  EXPECT_EQ(audio_.inputs_opened(), 1u);

  ASSERT_TRUE(audio_.deliver_f32(tone(512)));
  auto frames = drain(*ring);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].sequence, 0u);
  ASSERT_TRUE(audio_.deliver_f32(tone(512, 512)));
  frames = drain(*ring);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].sequence, 1u);
  for (float v : frames[0].samples) ASSERT_LE(std::abs(v), 1.0f);

  mic.stop();
  EXPECT_FALSE(mic.is_running());
  EXPECT_FALSE(audio_.input_started()) << "the stream is torn down";
  mic.stop();  // stopping a stopped daemon does nothing

  started(mic);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(audio_.deliver_f32(tone(480)));
  frames = drain(*ring);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].sequence, 0u) << "a new session numbers from 0";
  EXPECT_EQ(frames[2].sequence, 2u);
}

TEST_F(VirtualMicTest, AFullRingDropsFramesAndTheirNumbers) {
  auto ring = reader();
  VirtualMicManager mic(services());
  started(mic);
  for (int i = 0; i < 170; ++i) ASSERT_TRUE(audio_.deliver_f32(tone(480, 480 * i)));
  auto frames = drain(*ring);
  ASSERT_EQ(frames.size(), 159u);
  EXPECT_EQ(frames.back().sequence, 158u);
  ASSERT_TRUE(audio_.deliver_f32(tone(480)));
  frames = drain(*ring);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].sequence, 170u) << "frames 159..169 were refused; their numbers stay used";
}

TEST_F(VirtualMicTest, OtherFormatsAndRatesBecomeMono48kHzFloats) {
  const struct {
    pal::InputDevice device;
    size_t buffer;   // samples per channel
    size_t buffers;  // one second's worth
  } cases[] = {
      {virtual_mic_device(44'100, 1, pal::SampleFormat::F32), 441, 100},
      {virtual_mic_device(16'000, 2, pal::SampleFormat::I16), 160, 100},
      {virtual_mic_device(48'000, 2, pal::SampleFormat::I16), 480, 100},
  };
  for (const auto& c : cases) {
    auto ring = reader();
    drain(*ring);
    audio_.set_default_input(c.device);
    VirtualMicManager mic(services());
    started(mic);
    const unsigned channels = c.device.config.channels;
    for (size_t b = 0; b < c.buffers; ++b) {
      std::vector<float> mono = tone(c.buffer, b * c.buffer, c.device.config.sample_rate);
      if (c.device.config.format == pal::SampleFormat::I16) {
        std::vector<int16_t> pcm;
        for (float v : mono) pcm.insert(pcm.end(), channels, static_cast<int16_t>(v * 32767));
        ASSERT_TRUE(audio_.deliver_i16(pcm));
      } else {
        ASSERT_TRUE(audio_.deliver_f32(mono));
      }
    }
    const auto frames = drain(*ring);
    // A second at any rate is about 100 frames of 10 ms at 48 kHz, less
    // what waits in the canceller and the framer.
    EXPECT_GE(frames.size(), 98u) << c.device.config.sample_rate;
    EXPECT_LE(frames.size(), 100u) << c.device.config.sample_rate;
    mic.stop();
  }
}

TEST_F(VirtualMicTest, TheLowestSixteenBitSampleIsClampedByTheCanceller) {
  auto ring = reader();
  audio_.set_default_input(virtual_mic_device(48'000, 1, pal::SampleFormat::I16));
  VirtualMicManager mic(services());
  started(mic);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(audio_.deliver_i16(std::vector<int16_t>(480, -32768)));
  for (const auto& frame : drain(*ring)) {
    for (float v : frame.samples) ASSERT_GE(v, -1.0f);
  }
}

TEST_F(VirtualMicTest, ASessionThatCannotRunEndsByItself) {
  const struct {
    const char* name;
    std::function<void(pal::FakeAudioSystem&)> arrange;
    std::string ring_path;
  } cases[] = {
      {"no input device", [](pal::FakeAudioSystem& a) { a.set_default_input(std::nullopt); }, ""},
      {"unsupported format", [](pal::FakeAudioSystem& a) { a.set_default_input(virtual_mic_device(48'000, 1, pal::SampleFormat::U8)); }, ""},
      {"stream fails to start", [](pal::FakeAudioSystem& a) { a.fail_start_input(pal::PalError::platform("gone")); }, ""},
  };
  for (const auto& c : cases) {
    pal::FakeAudioSystem audio;
    audio.set_default_input(virtual_mic_device(48'000, 1, pal::SampleFormat::F32));
    c.arrange(audio);
    VirtualMicServices s;
    s.audio = &audio;
    const std::string path = c.ring_path.empty() ? ring_path_ : c.ring_path;
    s.ring_path = [path]() -> std::expected<std::string, std::string> { return path; };
    VirtualMicManager mic(std::move(s));
    ASSERT_TRUE(mic.start()) << c.name << ": the command still succeeds";
    EXPECT_TRUE(eventually([&] { return !mic.is_running(); })) << c.name;
    mic.stop();
  }
}

// A ring that cannot be opened or is refused is the start's own error:
// the caller is told, and no daemon runs.
TEST_F(VirtualMicTest, ARefusedRingFailsTheStart) {
  const fs::path elsewhere = dir_.path() / "elsewhere";
  {
    std::ofstream out(elsewhere, std::ios::binary);
    out << std::string(ipc::kRingFileBytes, 'x');
  }
  ::chmod(elsewhere.c_str(), 0600);
  const fs::path hard_linked = dir_.path() / "linked.ipc";
  fs::create_hard_link(elsewhere, hard_linked);
  const struct {
    const char* name;
    std::string path;
    std::string error_part;
  } cases[] = {
      {"missing folder", "/nonexistent/folder/quil-audio.ipc", "open failed"},
      {"hard link", hard_linked.string(), "has more than one link"},
  };
  for (const auto& c : cases) {
    VirtualMicServices s;
    s.audio = &audio_;
    s.ring_path = [&c]() -> std::expected<std::string, std::string> { return c.path; };
    VirtualMicManager mic(std::move(s));
    auto started = mic.start();
    ASSERT_FALSE(started) << c.name;
    EXPECT_TRUE(started.error().starts_with("IPC open failed at " + c.path + ": ")) << started.error();
    EXPECT_NE(started.error().find(c.error_part), std::string::npos) << started.error();
    EXPECT_FALSE(mic.is_running()) << c.name;
    EXPECT_FALSE(audio_.input_started()) << c.name;
  }
  std::ifstream check(elsewhere, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(check)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, std::string(ipc::kRingFileBytes, 'x'));
}

TEST(VirtualMicCommands, TheAutoStartPreferenceAndItsStop) {
  testing::TempDir dir;
  auto conn = app::open_store(dir.path());
  ASSERT_TRUE(conn.has_value());
  db::DbState state(std::move(*conn));
  pal::FakeAudioSystem audio;
  audio.set_default_input(virtual_mic_device(48'000, 1, pal::SampleFormat::F32));
  VirtualMicServices s;
  s.audio = &audio;
  s.ring_path = [&dir]() -> std::expected<std::string, std::string> { return (dir.path() / "ring.ipc").string(); };
  VirtualMicState mic(std::move(s));

  EXPECT_EQ(virtual_mic_auto_enabled_get(state), false);
  ASSERT_TRUE((*mic.lock())->start());
  ASSERT_TRUE(virtual_mic_auto_enabled_set(state, mic, true));
  EXPECT_EQ(virtual_mic_auto_enabled_get(state), true);
  EXPECT_TRUE((*mic.lock())->is_running()) << "switching on does not start or stop anything";
  ASSERT_TRUE(virtual_mic_auto_enabled_set(state, mic, false));
  EXPECT_EQ(virtual_mic_auto_enabled_get(state), false);
  EXPECT_FALSE((*mic.lock())->is_running()) << "switching off stops the daemon";

  testing::break_lock(state);
  for (const CommandError& error : {virtual_mic_auto_enabled_get(state).error(), virtual_mic_auto_enabled_set(state, mic, false).error()}) {
    EXPECT_TRUE(error.text().starts_with("lock error: ")) << error;
    EXPECT_EQ(error.kind, ErrorKind::Storage);
  }
}

}  // namespace
}  // namespace quil::audio
