#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "shell/core.hpp"

namespace quil::shell {
namespace {

TEST(RunMainLoop, OnReadyRunsFirstOnTheLoopThreadAndOtherThreadsCanThenPostAndQuit) {
  App app;
  std::vector<std::string> order;
  std::thread::id ready_thread;
  std::thread helper;
  run_main_loop(app, [&] {
    ready_thread = std::this_thread::get_id();
    order.push_back("ready");
    helper = std::thread([&] {
      app.run_on_main([&] { order.push_back("posted"); });
      app.request_exit();
    });
  });
  helper.join();
  EXPECT_EQ(ready_thread, std::this_thread::get_id());
  EXPECT_EQ(order, (std::vector<std::string>{"ready", "posted"}));
}

}  // namespace
}  // namespace quil::shell
