// The two-way session's routes and its start and stop, on a real ring file,
// the daemon on the fake audio system and the loopback service.
#include "translation/bidirectional.hpp"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "support/pal/fake_audio.hpp"
#include "support/pal/fakes.hpp"
#include "support/openai_rt_fake.hpp"
#include "support/temp_dir.hpp"

namespace quil::translation {
namespace {

using namespace std::chrono_literals;
using quil::testing::OpenAiRtFake;
using quil::testing::WsFakeServer;

std::vector<uint8_t> le_bytes(std::span<const int16_t> samples) {
  std::vector<uint8_t> out;
  for (int16_t s : samples) {
    out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) & 0xff));
    out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
  }
  return out;
}

// Remembers the rate every chunk was handed over with.
class RatePlayback : public pal::FakeAudioPlayback {
 public:
  pal::PalResult<void> write_chunk(std::span<const int16_t> samples, uint32_t rate) override {
    rates.push_back(rate);
    return FakeAudioPlayback::write_chunk(samples, rate);
  }
  std::vector<uint32_t> rates;
};

class BidirectionalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    audio_.set_default_input(pal::InputDevice{"mic", "Test microphone", {48'000, 1, pal::SampleFormat::F32}});
  }
  audio::VirtualMicServices daemon_services() {
    audio::VirtualMicServices s;
    s.audio = &audio_;
    s.ring_path = [this]() -> std::expected<std::string, std::string> { return ring_path_; };
    return s;
  }
  std::unique_ptr<IpcLease> lease() {
    IpcLeaseServices s;
    s.ring_path = [this]() -> std::expected<std::string, std::string> { return ring_path_; };
    auto acquired = IpcLease::acquire(state_, s);
    EXPECT_TRUE(acquired.has_value());
    return acquired ? std::move(*acquired) : nullptr;
  }
  OpenAiRealtimeOptions at(const std::string& url) {
    OpenAiRealtimeOptions options;
    options.ws_url = url;
    options.sleep = [](std::chrono::milliseconds, CancelFlag&) { return false; };
    return options;
  }
  bool daemon_running() { return (*state_.lock())->is_running(); }

  quil::testing::TempDir dir_;
  std::string ring_path_ = (dir_.path() / "quil-audio.ipc").string();
  pal::FakeAudioSystem audio_;
  audio::VirtualMicState state_{daemon_services()};
};

// The user's translated voice reaches the virtual microphone at 48 kHz at
// its own pitch (not twice as fast), in numbered 10 ms frames, whatever
// the deltas' sizes; text and errors never reach it.
TEST_F(BidirectionalTest, SpeakerRouteWritesTheTranslatedVoiceIntoTheRingAtItsOwnPitch) {
  auto slot = std::make_shared<LeaseSlot>();
  slot->lease = lease();
  auto reader = ipc::RingBuffer::open_persistent(ring_path_);
  ASSERT_TRUE(reader.has_value());
  auto [tx, rx] = util::make_channel<TranslationEvent>(256);
  CancelFlag stop;
  std::thread route([&, rx = std::move(rx)]() mutable { run_speaker_routing(std::move(rx), stop, *slot); });
  const double hz = 440.0;
  const auto voice = quil::testing::fake_tone(hz, 12'000, 0);  // 0.5 s
  size_t at = 0;
  for (size_t size : {1'000u, 3'000u, 2'400u, 5'600u}) {
    ASSERT_TRUE(tx.send(OutputTranscriptDelta{"text"}));
    ASSERT_TRUE(tx.send(TranslationError{"boom"}));
    ASSERT_TRUE(tx.send(OutputAudioDelta{le_bytes(std::span(voice).subspan(at, size))}));
    at += size;
  }
  tx.close();
  route.join();
  std::vector<float> heard;
  ipc::RingFrame frame;
  uint64_t expected_sequence = 0;
  while ((*reader)->read(frame)) {
    EXPECT_EQ(frame.sequence, expected_sequence++);
    heard.insert(heard.end(), frame.samples.begin(), frame.samples.end());
  }
  // 5 resampler calls of 2,400 give about 24,000 samples less the filter's
  // look-ahead: 49 whole frames.
  EXPECT_EQ(heard.size(), 49u * 480u);
  double worst = 0.0;
  for (size_t n = 300; n < heard.size(); ++n) {
    const double ideal = 0.5 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(n) / 48'000.0);
    worst = std::max(worst, std::abs(heard[n] - ideal));
  }
  EXPECT_LT(worst, 0.01);
  ASSERT_TRUE(IpcLease::release(std::move(slot->lease), state_).has_value());
}

// The counterpart's translated voice is played as it comes, at 24 kHz.
TEST_F(BidirectionalTest, ListenerRoutePlaysEachDeltaAtTheServiceRate) {
  auto slot = std::make_shared<PlaybackSlot>();
  auto playback = std::make_unique<RatePlayback>();
  auto* seen = playback.get();
  ASSERT_TRUE(playback->start().has_value());
  slot->playback = std::move(playback);
  auto [tx, rx] = util::make_channel<TranslationEvent>(16);
  CancelFlag stop;
  std::thread route([&, rx = std::move(rx)]() mutable { run_listener_routing(std::move(rx), stop, *slot); });
  ASSERT_TRUE(tx.send(InputTranscriptDelta{"hola"}));
  ASSERT_TRUE(tx.send(OutputAudioDelta{{0x01, 0x00, 0xFE, 0xFF, 0x05}}));
  tx.close();
  route.join();
  EXPECT_EQ(seen->written(), (std::vector<std::vector<int16_t>>{{1, -2}}));
  EXPECT_EQ(seen->rates, std::vector<uint32_t>{24'000});
}

// An output device at 48 kHz gets the voice resampled to its rate, so it
// does not sound twice as fast.
TEST_F(BidirectionalTest, ListenerRouteResamplesToTheRateTheDevicePlaysAt) {
  auto slot = std::make_shared<PlaybackSlot>();
  auto playback = std::make_unique<RatePlayback>();
  auto* seen = playback.get();
  ASSERT_TRUE(playback->start().has_value());
  slot->playback = std::move(playback);
  slot->rate = 48'000;
  auto [tx, rx] = util::make_channel<TranslationEvent>(16);
  CancelFlag stop;
  std::thread route([&, rx = std::move(rx)]() mutable { run_listener_routing(std::move(rx), stop, *slot); });
  const auto voice = quil::testing::fake_tone(440.0, 12'000, 0);
  ASSERT_TRUE(tx.send(OutputAudioDelta{le_bytes(std::span(voice).subspan(0, 5'000))}));
  ASSERT_TRUE(tx.send(OutputAudioDelta{le_bytes(std::span(voice).subspan(5'000))}));
  tx.close();
  route.join();
  std::vector<int16_t> heard;
  for (const auto& chunk : seen->written()) heard.insert(heard.end(), chunk.begin(), chunk.end());
  EXPECT_EQ(heard.size(), 24'000u - 128u);  // five 2,400-sample calls, less the filter's look-ahead
  for (uint32_t rate : seen->rates) EXPECT_EQ(rate, 48'000u);
  double worst = 0.0;
  for (size_t n = 300; n < heard.size(); ++n) {
    const double ideal = 0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(n) / 48'000.0);
    worst = std::max(worst, std::abs(heard[n] / 32767.0 - ideal));
  }
  EXPECT_LT(worst, 0.01);
}

// Each route hands its direction's text on in the order it came, and its
// speech still goes where it belongs.
TEST_F(BidirectionalTest, EachRoutePassesItsTextOnInOrder) {
  using Direction = LiveText::Direction;
  for (Direction direction : {Direction::Speaker, Direction::Listener}) {
    auto lease_slot = std::make_shared<LeaseSlot>();
    auto playback_slot = std::make_shared<PlaybackSlot>();
    auto playback = std::make_unique<pal::FakeAudioPlayback>();
    auto* played = playback.get();
    ASSERT_TRUE(playback->start().has_value());
    playback_slot->playback = std::move(playback);
    std::vector<std::string> seen;
    const LiveTextSink sink = [&](const LiveText& piece) {
      EXPECT_EQ(piece.direction, direction);
      seen.push_back((piece.kind == LiveText::Kind::Source ? "source " : "target ") + piece.delta);
    };
    auto [tx, rx] = util::make_channel<TranslationEvent>(16);
    CancelFlag stop;
    std::thread route([&, rx = std::move(rx)]() mutable {
      if (direction == Direction::Speaker) {
        run_speaker_routing(std::move(rx), stop, *lease_slot, sink);
      } else {
        run_listener_routing(std::move(rx), stop, *playback_slot, sink);
      }
    });
    ASSERT_TRUE(tx.send(InputTranscriptDelta{"good "}));
    ASSERT_TRUE(tx.send(OutputTranscriptDelta{"おはよう"}));
    ASSERT_TRUE(tx.send(TranslationError{"boom"}));
    ASSERT_TRUE(tx.send(OutputAudioDelta{{0x01, 0x00}}));
    ASSERT_TRUE(tx.send(InputTranscriptDelta{"morning"}));
    ASSERT_TRUE(tx.send(OutputTranscriptDelta{"ございます"}));
    tx.close();
    route.join();
    EXPECT_EQ(seen, (std::vector<std::string>{"source good ", "target おはよう", "source morning",
                                              "target ございます"}));
    if (direction == Direction::Listener) {
      EXPECT_EQ(played->written(), (std::vector<std::vector<int16_t>>{{1}}));
    }
  }
}

// A call where nobody speaks: stop still ends both routes at once, stops
// the playback and gives the virtual microphone back to its daemon.
TEST_F(BidirectionalTest, StopDuringSilenceEndsPromptlyAndRestoresTheDaemon) {
  ASSERT_TRUE((*state_.lock())->start());
  OpenAiRtFake silent(OpenAiRtFake::Mode::Silent);
  auto playback = std::make_unique<pal::FakeAudioPlayback>();
  ASSERT_TRUE(playback->start().has_value());
  auto session = BidirectionalSession::start({"ja", "en"}, "sk", "safety", lease(), std::move(playback), 24'000, state_,
                                             at(silent.url()));
  ASSERT_TRUE(session.has_value()) << session.error().message();
  EXPECT_FALSE(daemon_running());
  ASSERT_TRUE(silent.server().wait([](const WsFakeServer& s) { return s.connections() == 2; }));
  const std::string id = (*session)->id();
  EXPECT_EQ(id.size(), 36u);
  const auto started = std::chrono::steady_clock::now();
  auto summary = BidirectionalSession::stop(std::move(*session), state_);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(summary.speaker.size(), 36u);
  EXPECT_EQ(summary.listener.size(), 36u);
  EXPECT_NE(summary.speaker, summary.listener);
  EXPECT_TRUE(daemon_running());
  (*state_.lock())->stop();
}

TEST_F(BidirectionalTest, AnEmptyKeyFailsTheStartAndGivesEverythingBack) {
  ASSERT_TRUE((*state_.lock())->start());
  auto playback = std::make_unique<pal::FakeAudioPlayback>();
  ASSERT_TRUE(playback->start().has_value());
  auto session = BidirectionalSession::start({"ja", "en"}, "", "safety", lease(), std::move(playback), 24'000, state_,
                                             at("ws://127.0.0.1:1"));
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().message(), "session error: api key missing");
  EXPECT_TRUE(daemon_running());
  (*state_.lock())->stop();
}

}  // namespace
}  // namespace quil::translation
