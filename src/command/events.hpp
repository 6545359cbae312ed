// Sending an event to the pages from a command body. The contract's
// CallContext hands out the sink (CallContext::events()), so a module that
// reports progress needs neither the shell nor its event bus.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quil {

class EventSink {
 public:
  // Delivers payload as `event` to every listener and every page; never
  // fails, and a failing listener is ignored. Thread-safe.
  virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;

 protected:
  ~EventSink() = default;
};

}  // namespace quil
