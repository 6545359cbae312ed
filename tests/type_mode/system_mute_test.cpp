// Muting the computer's sound on a private PulseAudio daemon.
#include "type_mode/system_mute.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/pulse_daemon.hpp"
#include "support/scoped_env.hpp"

namespace quil::type_mode {
namespace {

using namespace std::chrono_literals;
using quil::testing::PulseDaemon;

class SystemMuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = PulseDaemon::start();
    if (!started) GTEST_SKIP() << started.error();
    daemon_ = std::move(*started);
    env_.set("PULSE_SERVER", daemon_->server());
  }
  bool muted() { return daemon_->run("sh", {"-c", "pactl get-sink-mute @DEFAULT_SINK@ | grep -q yes"}) == 0; }
  void set_muted(bool on) { ASSERT_EQ(daemon_->run("pactl", {"set-sink-mute", "@DEFAULT_SINK@", on ? "1" : "0"}), 0); }

  std::unique_ptr<PulseDaemon> daemon_;
  quil::testing::ScopedEnv env_;
  std::atomic<bool> running_{true};
};

TEST_F(SystemMuteTest, AudibleOutputIsMutedForTheSessionAndRestoredAfter) {
  quil::testing::LogCapture logs("quil::type_mode");
  SystemMute mute;
  mute.mute(running_, 0ms);
  EXPECT_TRUE(muted());
  EXPECT_TRUE(logs.has("info system audio muted for recording"));
  mute.unmute();
  EXPECT_FALSE(muted());
  set_muted(true);
  mute.unmute();  // the flag stays: a second restore restores again
  EXPECT_FALSE(muted());
}

TEST_F(SystemMuteTest, AlreadyMutedOutputIsLeftAlone) {
  set_muted(true);
  SystemMute mute;
  mute.mute(running_, 0ms);
  EXPECT_TRUE(mute.was_muted_before());
  mute.unmute();
  EXPECT_TRUE(muted()) << "the user's own mute stays";
}

TEST_F(SystemMuteTest, ASessionThatEndedBeforeTheDelayIsNotMuted) {
  SystemMute mute;
  running_.store(false);
  mute.unmute();  // the stop came first
  mute.mute(running_, 10ms);
  EXPECT_FALSE(muted());
}

}  // namespace
}  // namespace quil::type_mode
