// An app with the four windows as FakeWindows, a platform of fakes (its
// waits recorded), a front-application record and a record of every event
// sent to the pages.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "support/pal/fakes.hpp"
#include "pal/platform.hpp"
#include "shell/core.hpp"
#include "shell/plugins.hpp"
#include "shell/window_commands.hpp"
#include "type_mode/front_app_record.hpp"

namespace quil::shell::test {

struct PageEvent {
  std::string target;  // empty: every window
  std::string event;
  std::string payload;  // JSON text
  friend bool operator==(const PageEvent&, const PageEvent&) = default;
};

class ShellTest : public ::testing::Test {
 protected:
  ShellTest() {
    for (const auto& entry : window_table()) {
      auto window = std::make_shared<FakeWindow>(entry);
      windows_.push_back(window);
      app_.add_window(window);
    }
    platform_ = std::make_shared<pal::Platform>(pal::fake_platform());
    platform_->active_window = front_;
    platform_->launcher = launcher_;
    platform_->dialogs = pal::make_headless_dialogs();
    platform_->sleep = [this](std::chrono::milliseconds d) { record(sleeps_, d); };
    app_.manage(platform_);
    app_.manage(front_record_);
    register_commands(app_.commands());
    register_plugin_commands(app_.commands());
    app_.add_page_sink([this](const std::string& target, const std::string& event, const std::string& payload) {
      record(events_, PageEvent{target, event, payload});
    });
  }

  // Calls a command as a host does for the page of the main window (or as
  // `origin` says) and waits for its answer.
  Reply call(const std::string& cmd, nlohmann::json args = nlohmann::json::object(), CallOrigin origin = {}) {
    auto answer = std::make_shared<std::promise<Reply>>();
    auto future = answer->get_future();
    EXPECT_TRUE(app_.dispatch(cmd, std::move(args), [answer](Reply r) { answer->set_value(std::move(r)); }, origin))
        << cmd << " is not registered";
    return future.get();
  }

  FakeWindow& window(std::string_view label) {
    for (auto& w : windows_) {
      if (w->label() == label) return *w;
    }
    throw std::logic_error("no such window");
  }

  template <class T>
  std::vector<T> recorded(const std::vector<T>& list) {
    std::lock_guard lock(mutex_);
    return list;
  }
  std::vector<PageEvent> events() { return recorded(events_); }
  std::vector<std::chrono::milliseconds> sleeps() { return recorded(sleeps_); }
  std::vector<std::string> launches() { return launcher_->requests(); }

  std::vector<std::shared_ptr<FakeWindow>> windows_;
  std::shared_ptr<pal::FakeActiveWindow> front_ = std::make_shared<pal::FakeActiveWindow>();
  std::shared_ptr<pal::FakeLauncher> launcher_ = std::make_shared<pal::FakeLauncher>();
  std::shared_ptr<pal::Platform> platform_;
  std::shared_ptr<type_mode::FrontAppRecord> front_record_ = std::make_shared<type_mode::FrontAppRecord>();

  template <class T>
  void record(std::vector<T>& list, T value) {
    std::lock_guard lock(mutex_);
    list.push_back(std::move(value));
  }
  std::mutex mutex_;
  std::vector<PageEvent> events_;
  std::vector<std::chrono::milliseconds> sleeps_;

 protected:
  App app_;  // last: its task runtime ends before anything its commands use
};

}  // namespace quil::shell::test
