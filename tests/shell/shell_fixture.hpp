// An app with the four windows as FakeWindows, fake desktop services and a
// record of every event sent to the pages.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "pal/frontmost.hpp"
#include "shell/core.hpp"
#include "shell/desktop_services.hpp"
#include "shell/plugins.hpp"
#include "shell/window_commands.hpp"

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
    services_ = DesktopServices{
        .frontmost = front_,
        .sleep = [this](std::chrono::milliseconds d) { record(sleeps_, d); },
        .open_keyboard_settings =
            [this]() -> std::expected<void, std::string> {
          record(launches_, std::string("keyboard settings"));
          return launch_result_;
        },
        .open_uri =
            [this](const std::string& uri) -> std::expected<void, std::string> {
          record(launches_, uri);
          return launch_result_;
        },
        .dialogs = make_headless_dialogs(),
    };
    app_.manage(std::shared_ptr<DesktopServices>(&services_, [](DesktopServices*) {}));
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
  std::vector<std::string> launches() { return recorded(launches_); }

  std::vector<std::shared_ptr<FakeWindow>> windows_;
  std::shared_ptr<pal::FakeFrontmostApp> front_ = std::make_shared<pal::FakeFrontmostApp>();
  DesktopServices services_;
  std::expected<void, std::string> launch_result_;

  template <class T>
  void record(std::vector<T>& list, T value) {
    std::lock_guard lock(mutex_);
    list.push_back(std::move(value));
  }
  std::mutex mutex_;
  std::vector<PageEvent> events_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::vector<std::string> launches_;

 protected:
  App app_;  // last: its task runtime ends before anything its commands use
};

}  // namespace quil::shell::test
