// A finished meeting's follow-up steps (meetings/follow_ups.hpp) for a test:
// a lane installed while the object lives, whose steps run where spawn runs
// them: by default at once, on the thread that made the meeting ready, so
// each step's outcome is there when the write returns.
#pragma once

#include <functional>
#include <memory>

#include "meetings/follow_ups.hpp"

namespace quil::testing {

class TestFollowUpLane {
 public:
  explicit TestFollowUpLane(meetings::FollowUpLane::Opener open,
                            meetings::FollowUpLane::Spawn spawn = [](std::function<void()> task) { task(); })
      : lane_(std::make_shared<meetings::FollowUpLane>(std::move(spawn), std::move(open))) {
    meetings::install_follow_up_lane(lane_);
  }
  ~TestFollowUpLane() { meetings::install_follow_up_lane(nullptr); }
  TestFollowUpLane(const TestFollowUpLane&) = delete;
  TestFollowUpLane& operator=(const TestFollowUpLane&) = delete;

  meetings::FollowUpLane& lane() { return *lane_; }

 private:
  std::shared_ptr<meetings::FollowUpLane> lane_;
};

}  // namespace quil::testing
