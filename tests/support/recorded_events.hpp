// An event sink that keeps what was emitted, as "<event> <payload JSON>"
// lines in order, for tests of modules that report to the pages.
// Thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/events.hpp"

namespace quil::testing {

class RecordedEvents : public EventSink {
 public:
  // Called with each event before it is recorded, e.g. to look at the store
  // at that moment. Set before the first emit.
  std::function<void(const std::string&, const nlohmann::json&)> on_event;

  void emit(const std::string& event, const nlohmann::json& payload) override {
    if (on_event) on_event(event, payload);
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
