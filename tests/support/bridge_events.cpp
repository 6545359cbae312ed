#include "support/bridge_events.hpp"

#include "http/sse.hpp"
#include "util/json.hpp"

namespace quil::testing {

namespace {

// "http://127.0.0.1:PORT/#key=SECRET" → the stream's address for label;
// empty when url is no bridge address.
std::string bridge_events_url(const std::string& url, const std::string& label) {
  size_t hash = url.find("/#key=");
  if (hash == std::string::npos) return {};
  return url.substr(0, hash) + "/__quil/events?key=" + url.substr(hash + 6) + "&label=" + label;
}

}  // namespace

BridgeEvents::BridgeEvents(const std::string& bridge_url, std::string label)
    : reader_([this, url = bridge_events_url(bridge_url, label)] { read(url); }) {}

BridgeEvents::~BridgeEvents() {
  cancel_.cancel();
  reader_.join();
}

void BridgeEvents::read(const std::string& url) {
  http::SseLineSplitter lines;
  auto client = http::Client::build(0);
  if (!url.empty() && client) {
    (void)client->stream(
        http::Request::get(url),
        [&](std::string_view chunk) {
          std::lock_guard lock(mutex_);
          for (const std::string& line : lines.feed(chunk)) {
            if (line == ": ready") ready_ = true;
            if (!line.starts_with("data:")) continue;
            auto message = util::parse_json(std::string_view(line).substr(5));
            if (!message || !message->is_object() || !message->contains("event") || !(*message)["event"].is_string()) {
              continue;
            }
            events_.push_back({(*message)["event"].get<std::string>(), (*message)["payload"]});
          }
          changed_.notify_all();
          return true;
        },
        cancel_);
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

bool BridgeEvents::subscribed(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return ready_ || ended_; }) && ready_;
}

bool BridgeEvents::wait(const std::function<bool(const std::vector<BridgeEvent>&)>& done,
                        std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return ended_ || done(events_); });
  return done(events_);
}

std::vector<BridgeEvent> BridgeEvents::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

}  // namespace quil::testing
