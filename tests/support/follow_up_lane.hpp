// A finished meeting's follow-up steps (meetings/follow_ups.hpp) for a test:
// a lane that follows the record events while the object lives, whose steps
// run where spawn runs them: by default at once, on the thread that made the
// meeting ready, so each step's outcome is there when the write returns.
// Its targets are the program's (every module's, bound to a host: the
// test's, or an application of the lane's own whose states the test fills
// through host()), or the ones the test gives.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "app/modules.hpp"
#include "meetings/follow_ups.hpp"
#include "shell/core.hpp"

namespace quil::testing {

class TestFollowUpLane {
 public:
  using Spawn = meetings::FollowUpLane::Spawn;
  using Opener = meetings::FollowUpLane::Opener;
  static Spawn at_once() {
    return [](std::function<void()> task) { task(); };
  }

  TestFollowUpLane(CommandHost& host, Opener open, Spawn spawn = at_once()) : host_(&host) {
    start(program_targets(host), std::move(open), std::move(spawn));
  }
  explicit TestFollowUpLane(Opener open, Spawn spawn = at_once()) : own_app_(std::in_place), host_(&*own_app_) {
    start(program_targets(*own_app_), std::move(open), std::move(spawn));
  }
  TestFollowUpLane(meetings::FollowUpTargets targets, Opener open, Spawn spawn = at_once())
      : own_app_(std::in_place), host_(&*own_app_) {
    start(std::move(targets), std::move(open), std::move(spawn));
  }
  TestFollowUpLane(const TestFollowUpLane&) = delete;
  TestFollowUpLane& operator=(const TestFollowUpLane&) = delete;

  meetings::FollowUpLane& lane() { return *lane_; }
  // Where the program's targets find the application's states.
  CommandHost& host() { return *host_; }

  static meetings::FollowUpTargets program_targets(CommandHost& host) {
    return meetings::follow_up_targets_of(app::all_modules(), host).value();
  }

 private:
  void start(meetings::FollowUpTargets targets, Opener open, Spawn spawn) {
    lane_ = std::make_shared<meetings::FollowUpLane>(std::move(spawn), std::move(open), std::move(targets));
    lane_->follow(meetings::record_events());
  }

  std::optional<shell::App> own_app_;
  CommandHost* host_;
  std::shared_ptr<meetings::FollowUpLane> lane_;
};

}  // namespace quil::testing
