#include <gtest/gtest.h>

#include <limits>

#include "audio/vad_orchestrator.hpp"
#include "support/log_capture.hpp"

namespace quil::audio {
namespace {

using Kind = OrchestratorEvent::Kind;

struct VadRig {
  VadRig() : channel(EventChannel::make()), vad(60, channel.first) {}
  std::pair<EventChannel::Sender, EventChannel::Receiver> channel;
  VadOrchestrator vad;
  std::vector<OrchestratorEvent> events() {
    std::vector<OrchestratorEvent> out;
    OrchestratorEvent e;
    while (channel.second.try_receive(e) == EventChannel::Receiver::Result::Event) out.push_back(e);
    return out;
  }
  // A chunk whose RMS level is level (constant samples).
  void feed(float level, size_t n = 160, int16_t tag = 0) {
    const std::vector<float> f(n, level);
    const std::vector<int16_t> i(n, tag);
    vad.feed_samples(f, i);
  }
};

std::vector<Kind> kinds(const std::vector<OrchestratorEvent>& events) {
  std::vector<Kind> out;
  for (const auto& e : events) out.push_back(e.kind);
  return out;
}

TEST(VadOrchestrator, OnsetHandsOutTheLastTwoSecondsIncludingTheOnsetChunk) {
  VadRig rig;
  rig.vad.arm();
  rig.events();
  for (int i = 0; i < 5; ++i) rig.feed(0.001f, 10'000, static_cast<int16_t>(i));
  rig.feed(0.0f);  // an empty-level chunk changes nothing while armed
  EXPECT_EQ(rig.vad.state(), VadState::Armed);
  rig.feed(0.5f, 160, 9);
  const auto events = rig.events();
  ASSERT_EQ(kinds(events), (std::vector<Kind>{Kind::StateChanged, Kind::RecordingStarted}));
  const auto& pre_roll = events[1].pre_roll;
  ASSERT_EQ(pre_roll.size(), 32'000u);
  EXPECT_EQ(pre_roll.front(), 1);  // oldest first
  EXPECT_EQ(pre_roll.back(), 9);
  EXPECT_EQ(std::count(pre_roll.begin(), pre_roll.end(), 9), 160);
}

TEST(VadOrchestrator, HysteresisWhileRecordingAndCountingDown) {
  struct Step {
    float level;
    VadState after;
  };
  // Onset leaves in_silence false: only below 0.005 is quiet; a countdown
  // ends at 0.02 (in_silence true again), and the next quiet chunk restarts it.
  // After a resume, a loud chunk lowers the bar to 0.005 again. A level that
  // is not a number is never loud.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Step steps[] = {{0.02f, VadState::Recording},         {0.006f, VadState::Recording},
                        {0.004f, VadState::SilenceCountdown}, {0.019f, VadState::SilenceCountdown},
                        {0.02f, VadState::Recording},         {0.01f, VadState::SilenceCountdown},
                        {0.02f, VadState::Recording},         {0.03f, VadState::Recording},
                        {0.01f, VadState::Recording},         {0.004f, VadState::SilenceCountdown},
                        {nan, VadState::SilenceCountdown},    {0.02f, VadState::Recording},
                        {nan, VadState::SilenceCountdown}};
  VadRig rig;
  rig.vad.arm();
  for (const auto& s : steps) {
    rig.feed(s.level, 1);  // one sample: its level is exactly its value
    EXPECT_EQ(rig.vad.state(), s.after) << s.level;
  }
}

TEST(VadOrchestrator, StopAndRearmWindow) {
  VadRig rig;
  auto now = std::chrono::steady_clock::now();
  rig.vad.set_now_for_testing([&] { return now; });
  rig.vad.arm();
  rig.feed(0.5f);
  rig.events();
  rig.vad.stop();
  EXPECT_EQ(kinds(rig.events()),
            (std::vector<Kind>{Kind::StateChanged, Kind::RecordingStopped, Kind::StateChanged, Kind::ReArmedStarted}));
  EXPECT_EQ(rig.vad.state(), VadState::ReArmed);
  now += std::chrono::seconds(59);
  rig.feed(0.5f);
  EXPECT_EQ(rig.vad.state(), VadState::Recording);
  rig.vad.stop();
  now += std::chrono::seconds(60);
  rig.feed(0.5f);  // too late: back to idle without looking at the level
  EXPECT_EQ(rig.vad.state(), VadState::Idle);
}

TEST(VadOrchestrator, IgnoredCallsAndAClosedChannel) {
  VadRig rig;
  rig.vad.stop();
  rig.vad.force_idle();
  EXPECT_TRUE(rig.events().empty());
  rig.vad.arm();
  rig.feed(0.5f);
  rig.vad.arm();  // ignored while recording
  rig.feed(0.0f);
  rig.events();
  rig.vad.force_idle();
  const auto events = rig.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].from, VadState::SilenceCountdown);
  EXPECT_EQ(events[0].to, VadState::Idle);

  testing::LogCapture log("quil::audio::vad_orchestrator");
  { auto gone = std::move(rig.channel.second); }
  rig.vad.arm();
  EXPECT_EQ(rig.vad.state(), VadState::Armed);
  EXPECT_TRUE(log.has("warning vad_orchestrator: event channel closed, event dropped"));
}

}  // namespace
}  // namespace quil::audio
