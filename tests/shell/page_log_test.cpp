#include "shell/page_log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "shell/core.hpp"
#include "util/log.hpp"

namespace quil::shell {
namespace {

// What the pages receive, with a way to hold the page back.
struct PageSide {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> messages;  // "level message"
  bool held = false;

  void receive(const std::string& event, const std::string& payload) {
    if (event != "log://log") return;
    auto body = nlohmann::json::parse(payload);
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !held; });
    messages.push_back(body.at("level").get<std::string>() + " " + body.at("message").get<std::string>());
    changed.notify_all();
  }
  // Waits (bounded, so a fault fails instead of hanging) for a message.
  bool wait_for(const std::string& message) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::find(messages.begin(), messages.end(), message) != messages.end();
    });
  }
};

TEST(PageLog, EveryLoggerLineReachesThePagesAsAnEvent) {
  App app;
  PageSide page;
  app.add_page_sink([&](const std::string&, const std::string& event, const std::string& payload) {
    page.receive(event, payload);
  });
  {
    PageLogForwarder forwarder(app);
    util::logger("quil::test")->info("recording saved");
    util::logger("quil::other")->warn("disk almost full");
    ASSERT_TRUE(page.wait_for("info recording saved"));
    ASSERT_TRUE(page.wait_for("warning disk almost full"));
  }
  // Once the forwarder is gone, nothing more is sent.
  util::logger("quil::test")->info("after the end");
  std::lock_guard lock(page.mutex);
  EXPECT_EQ(std::count(page.messages.begin(), page.messages.end(), "info after the end"), 0);
}

TEST(PageLog, ASlowPageNeverHoldsUpLoggingAndKeepsOnlyTheNewestLines) {
  App app;
  PageSide page;
  app.add_page_sink([&](const std::string&, const std::string& event, const std::string& payload) {
    page.receive(event, payload);
  });
  PageLogForwarder forwarder(app);
  {
    std::lock_guard lock(page.mutex);
    page.held = true;
  }
  auto log = util::logger("quil::test");
  const int lines = static_cast<int>(PageLogForwarder::kMaxQueuedLines) * 2;
  for (int i = 0; i < lines; ++i) log->info("line {}", i);  // returns although the page is held
  {
    std::lock_guard lock(page.mutex);
    page.held = false;
    page.changed.notify_all();
  }
  ASSERT_TRUE(page.wait_for(fmt::format("info line {}", lines - 1)));
  std::lock_guard lock(page.mutex);
  // At most the queue's worth plus the one line the held page was taking.
  EXPECT_LE(page.messages.size(), PageLogForwarder::kMaxQueuedLines + 1);
  EXPECT_EQ(std::count(page.messages.begin(), page.messages.end(), fmt::format("info line {}", lines / 2 + 10)), 1);
}

}  // namespace
}  // namespace quil::shell
