// The events a running program sends to one window, read from its test
// bridge's event stream (GET /__quil/events) on a thread of this object, in
// arrival order. Free of GoogleTest, like headless_app.
//
//   BridgeEvents events(*app->url());
//   if (!events.subscribed(5s)) ... no stream ...
//   ... invoke commands ...
//   events.wait([](const auto& seen) { return seen.size() >= 3; }, 20s);
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/client.hpp"

namespace quil::testing {

struct BridgeEvent {
  std::string name;         // "pipeline://started"
  nlohmann::json payload;   // as sent
};

class BridgeEvents {
 public:
  // Opens the stream of window label at bridge_url ("http://127.0.0.1:PORT/#key=SECRET").
  explicit BridgeEvents(const std::string& bridge_url, std::string label = "main");
  // Cancels the stream (within about 100 ms) and joins the reader.
  ~BridgeEvents();
  BridgeEvents(const BridgeEvents&) = delete;
  BridgeEvents& operator=(const BridgeEvents&) = delete;

  // Waits until the bridge confirmed the subscription (its ": ready"
  // line): events sent after that reach this reader.
  bool subscribed(std::chrono::milliseconds limit);
  // Waits until done(events so far) holds, the stream ended, or limit
  // passed; whether done held.
  bool wait(const std::function<bool(const std::vector<BridgeEvent>&)>& done, std::chrono::milliseconds limit);
  std::vector<BridgeEvent> events() const;

 private:
  void read(const std::string& url);

  http::CancelToken cancel_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<BridgeEvent> events_;
  bool ready_ = false;
  bool ended_ = false;
  std::thread reader_;
};

}  // namespace quil::testing
