// The logger's third output: every log line also goes to the pages, as the
// event "log://log" with the payload {"level": "info", "message": "..."}.
//
// Lines are handed from the logger to a queue and emitted by a thread of
// their own, so nothing runs inside the logger's lock (an event host that
// logs could otherwise deadlock) and a slow page never slows logging. At
// most kMaxQueuedLines wait; older ones are dropped first.
#pragma once

#include <cstddef>
#include <memory>

namespace quil::shell {

class App;

class PageLogForwarder {
 public:
  static constexpr size_t kMaxQueuedLines = 1000;

  // Starts forwarding every logger's lines to app's pages.
  explicit PageLogForwarder(App& app);
  // Stops taking lines, emits none after it returns.
  ~PageLogForwarder();
  PageLogForwarder(const PageLogForwarder&) = delete;
  PageLogForwarder& operator=(const PageLogForwarder&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quil::shell
