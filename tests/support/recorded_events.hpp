// An event sink that keeps every event as "<name> <payload as JSON>", in
// the order emitted, for tests of code that reports to the pages.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/events.hpp"

namespace quil::testing {

class RecordedEvents : public EventSink {
 public:
  void emit(const std::string& event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event + " " + payload.dump());
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

}  // namespace quil::testing
