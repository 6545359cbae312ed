// The virtual-microphone lease on a real ring file and the daemon running
// on the fake audio system.
#include "translation/ipc_writer.hpp"

#include <gtest/gtest.h>

#include "support/pal/fake_audio.hpp"
#include "support/broken_lock.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace quil::translation {
namespace {

class IpcLeaseTest : public ::testing::Test {
 protected:
  void SetUp() override { audio_.set_default_input(pal::InputDevice{"mic", "Test microphone", {48'000, 1, pal::SampleFormat::F32}}); }

  audio::VirtualMicServices daemon_services() {
    audio::VirtualMicServices s;
    s.audio = &audio_;
    s.ring_path = [this]() -> std::expected<std::string, std::string> { return ring_path_; };
    return s;
  }
  IpcLeaseServices lease_services() {
    IpcLeaseServices s;
    s.ring_path = [this]() -> std::expected<std::string, std::string> { return ring_path_; };
    return s;
  }
  bool daemon_running() { return (*state_.lock())->is_running(); }

  quil::testing::TempDir dir_;
  std::string ring_path_ = (dir_.path() / "quil-audio.ipc").string();
  pal::FakeAudioSystem audio_;
  audio::VirtualMicState state_{daemon_services()};
};

// Whatever the daemon did before the lease, it does again after it.
TEST_F(IpcLeaseTest, StopsARunningDaemonForTheLeaseAndRestoresItsStateOnRelease) {
  for (bool running_before : {true, false}) {
    if (running_before) {
      ASSERT_TRUE((*state_.lock())->start());
    }
    auto lease = IpcLease::acquire(state_, lease_services());
    ASSERT_TRUE(lease.has_value()) << lease.error().message();
    EXPECT_FALSE(daemon_running());
    EXPECT_EQ((*lease)->prior_running(), running_before);
    ASSERT_TRUE(IpcLease::release(std::move(*lease), state_).has_value());
    EXPECT_EQ(daemon_running(), running_before);
    (*state_.lock())->stop();
  }
}

// The mended paths: the daemon that the lease stopped never stays stopped
// because the lease failed or was let go without release.
TEST_F(IpcLeaseTest, ADaemonStoppedForTheLeaseRunsAgainWhenTheRingCannotOpenOrTheLeaseIsDropped) {
  ASSERT_TRUE((*state_.lock())->start());
  IpcLeaseServices unopenable;
  unopenable.ring_path = []() -> std::expected<std::string, std::string> { return "/proc/no-such-dir/quil-audio.ipc"; };
  auto failed = IpcLease::acquire(state_, unopenable);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("IPC open failed: ")) << failed.error().message();
  EXPECT_TRUE(daemon_running());

  auto lease = IpcLease::acquire(state_, lease_services());
  ASSERT_TRUE(lease.has_value());
  EXPECT_FALSE(daemon_running());
  lease->reset();
  EXPECT_TRUE(daemon_running());
  (*state_.lock())->stop();
}

TEST_F(IpcLeaseTest, NumbersFramesRefusesWrongLengthsAndCountsFramesAFullRingDrops) {
  auto lease = IpcLease::acquire(state_, lease_services());
  ASSERT_TRUE(lease.has_value());
  auto reader = ipc::RingBuffer::open_persistent(ring_path_);
  ASSERT_TRUE(reader.has_value());
  const std::vector<float> frame(480, 0.25f);
  EXPECT_TRUE((*lease)->write_frame(frame));
  EXPECT_FALSE((*lease)->write_frame(std::vector<float>(479)));
  EXPECT_FALSE((*lease)->write_frame(std::vector<float>(481)));
  EXPECT_TRUE((*lease)->write_frame(frame));
  ipc::RingFrame got;
  ASSERT_TRUE((*reader)->read(got));
  EXPECT_EQ(got.sequence, 0u);
  EXPECT_EQ(got.samples[0], 0.25f);
  ASSERT_TRUE((*reader)->read(got));
  EXPECT_EQ(got.sequence, 1u);  // the refused lengths took no number
  // A stalled reader: 159 frames fit, then the ring refuses while the count goes on.
  int accepted = 0;
  for (int i = 0; i < 170; ++i) accepted += (*lease)->write_frame(frame) ? 1 : 0;
  EXPECT_EQ(accepted, 159);
  EXPECT_EQ((*lease)->frames_written(), 172u);
  ASSERT_TRUE(IpcLease::release(std::move(*lease), state_).has_value());
}

TEST_F(IpcLeaseTest, ABrokenDaemonLockFailsTheAcquireBeforeAnythingIsTouched) {
  quil::testing::break_lock(state_);
  auto lease = IpcLease::acquire(state_, lease_services());
  ASSERT_FALSE(lease.has_value());
  EXPECT_EQ(lease.error().message(), "lock error: poisoned lock: another task failed inside");
  EXPECT_FALSE(std::filesystem::exists(ring_path_));
}

}  // namespace
}  // namespace quil::translation
