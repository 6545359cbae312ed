// The GTK host's web views follow its windows: a window never shown has no
// view and starts no web process, the views that exist share one web
// process, a window hidden for the view lifetime loses its view (the last
// one takes the web process with it), and showing it again loads its page
// afresh with working calls. Events for a window without a view are
// dropped, except those that wake its page, which reach it once loaded.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/gtk_host.hpp"
#include "shell_gtk/host_once.hpp"
#include "support/own_threads.hpp"

namespace quil::shell::views_test {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kViewLifetime = 300ms;

// Each page reports its load (with its visibility and a call's answer),
// every change of visibility, and every event it hears.
constexpr std::string_view kViewsPage = R"JS(
const init = window.__QUIL_INIT__;
const call = (cmd, args) =>
  window.webkit.messageHandlers.quil.postMessage({cmd, args, key: init.key}).then((reply) => JSON.parse(reply));
window.__QUIL_DISPATCH__ = (event, payload) => {
  if (event === "test://go") history.pushState(null, "", "?" + payload);
  return call("seen", {label: init.label, what: "event", event, payload});
};
document.addEventListener("visibilitychange", () =>
  call("seen", {label: init.label, what: "visibility", state: document.visibilityState}));
call("ping", {n: 7}).then((ping) =>
  call("seen", {label: init.label, what: "load", state: document.visibilityState, ping, search: location.search}));
)JS";

// The recording panel's page is slow the first time: it is served only
// after more than the view lifetime, as a page woken on a busy machine
// may load.
AssetProvider views_pages() {
  std::string html = "<!doctype html><meta charset=\"utf-8\"><title>v</title><script>" + std::string(kViewsPage) +
                     "</script>";
  auto panel_served = std::make_shared<bool>(false);
  return [html, panel_served](std::string_view path) -> std::optional<AssetData> {
    if (path == "/recording-panel.html" && !std::exchange(*panel_served, true)) {
      std::this_thread::sleep_for(3 * kViewLifetime);
    }
    for (std::string_view page : {"/index.html", "/floating.html", "/tray-popup.html", "/recording-panel.html"}) {
      if (path == page) return AssetData{"text/html; charset=utf-8", html};
    }
    return std::nullopt;
  };
}

struct PagesSeen {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, std::vector<json>> loads;         // by label
  std::map<std::string, std::string> visibility;          // last reported, by label
  std::map<std::string, std::vector<std::string>> events;  // by label
};

// Web processes are the host's children, or grandchildren under a sandbox.
int web_processes_below_us() {
  std::map<pid_t, std::pair<pid_t, std::string>> all;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) continue;
    pid_t parent = std::atoi(line.c_str() + close + 4);
    all[std::atoi(entry.path().filename().c_str())] = {parent, line.substr(open + 1, close - open - 1)};
  }
  int count = 0;
  for (const auto& [pid, info] : all) {
    if (!info.second.starts_with("WebKitWebProces")) continue;
    for (pid_t up = info.first; up > 1 && all.contains(up); up = all[up].first) {
      if (up == ::getpid()) {
        ++count;
        break;
      }
    }
  }
  return count;
}

// Main thread: whether the window whose role is the label holds a web view.
bool window_holds_view(std::string_view label) {
  bool holds = false;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    const char* role = gtk_window_get_role(GTK_WINDOW(item->data));
    if (role == nullptr || label != role) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
    holds = child != nullptr && WEBKIT_IS_WEB_VIEW(child);
  }
  g_list_free(toplevels);
  return holds;
}

class ViewsDriver {
 public:
  ViewsDriver(App& app, PagesSeen& seen) : app_(app), seen_(seen) {}

  // Waits (generously) until the pages told what `done` asks for.
  template <class Done>
  bool pages_told(Done done, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(seen_.mutex);
    return seen_.changed.wait_for(lock, limit, [&] { return done(seen_); });
  }
  // Waits until a condition on the host holds, looking from the main thread.
  template <class Done>
  bool host_shows(Done done, std::chrono::seconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      bool held = false;
      app_.run_on_main([&] { held = done(); });
      if (held) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
  bool holds_view(std::string_view label) {
    bool holds = false;
    app_.run_on_main([&] { holds = window_holds_view(label); });
    return holds;
  }
  // Whatever was posted to the main thread before has run.
  void settle() {
    app_.run_on_main([] {});
  }

 private:
  App& app_;
  PagesSeen& seen_;
};

void register_views_commands(App& app, PagesSeen& seen) {
  app.commands().at_once("ping", kWindows, [](CallContext& c) -> CommandResult {
    return OrderedJson{{"pong", c.arg<int>("n")}};
  });
  app.commands().at_once("seen", kWindows, [&seen](CallContext& c) -> CommandResult {
    json report = c.args();
    std::string label = report.value("label", ""), what = report.value("what", "");
    {
      std::lock_guard lock(seen.mutex);
      if (what == "load") {
        seen.loads[label].push_back(report);
        seen.visibility[label] = report.value("state", "");
      } else if (what == "visibility") {
        seen.visibility[label] = report.value("state", "");
      } else if (what == "event") {
        seen.events[label].push_back(report.value("event", ""));
      }
    }
    seen.changed.notify_all();
    return OrderedJson(nullptr);
  });
}

TEST(GtkHostViews, HiddenWindowsHoldNoWebProcessAndShowAgainAsNew) {
  if (!open_gtk_display()) GTEST_SKIP() << "no X11 display";
  if (!quil::testing::claim_the_gtk_host()) GTEST_SKIP() << "the GTK host runs once per process";

  App app;
  PagesSeen seen;
  register_views_commands(app, seen);
  std::thread driver;
  GtkHostOptions options;
  options.assets = views_pages();
  options.hidden_view_lifetime = kViewLifetime;
  auto loads = [](const char* label, size_t n) {
    return [label, n](PagesSeen& s) { return s.loads[label].size() >= n; };
  };

  options.setup = [&](App& ready) -> std::expected<void, std::string> {
    auto scenario = [&] {
      ViewsDriver host(ready, seen);
      auto main = ready.window("main"), bar = ready.window("floating-bar"), tray = ready.window("tray-popup"),
           panel = ready.window("recording-panel");

      // Only the window shown at start has a view, and one web process runs.
      ASSERT_TRUE(host.pages_told(loads("main", 1)));
      EXPECT_TRUE(host.holds_view("main"));
      for (const char* hidden : {"floating-bar", "tray-popup", "recording-panel"}) {
        EXPECT_FALSE(host.holds_view(hidden)) << hidden;
      }
      EXPECT_EQ(web_processes_below_us(), 1);
      // Nothing polls the system's memory every few seconds while in the tray.
      EXPECT_FALSE(quil::testing::own_thread_names().contains("PressureMonitor"));

      // An event for a window without a view is dropped: no page loads for it.
      ready.emit_to("tray-popup", "test://nobody-listens", json{{"x", 1}});
      host.settle();
      EXPECT_FALSE(host.holds_view("tray-popup"));

      // Shown: the bar's page loads into the same web process, and an event
      // sent while it loads reaches it once loaded.
      ASSERT_TRUE(bar->show());
      ready.emit_to("floating-bar", "test://while-loading", json{{"x", 2}});
      ASSERT_TRUE(host.pages_told(loads("floating-bar", 1)));
      EXPECT_TRUE(host.pages_told(
          [](PagesSeen& s) { return s.events["floating-bar"] == std::vector<std::string>{"test://while-loading"}; }));
      EXPECT_EQ(web_processes_below_us(), 1) << "the pages did not share a web process";

      // Hidden: the page is told so, and after the lifetime the view is gone.
      ASSERT_TRUE(bar->hide());
      EXPECT_TRUE(host.pages_told([](PagesSeen& s) { return s.visibility["floating-bar"] == "hidden"; }));
      EXPECT_TRUE(host.host_shows([] { return !window_holds_view("floating-bar"); }));

      // An event the panel's page acts on wakes it, hidden, and reaches it,
      // though the page takes longer to load than a hidden view lives.
      ready.emit_to("recording-panel", "recording://started", json("meeting-1"));
      EXPECT_TRUE(host.pages_told([](PagesSeen& s) {
        return s.loads["recording-panel"].size() == 1 &&
               s.events["recording-panel"] == std::vector<std::string>{"recording://started"};
      }));
      EXPECT_FALSE(panel->is_visible());
      EXPECT_TRUE(host.host_shows([] { return !window_holds_view("recording-panel"); }));

      // The user moves within the main page before hiding it.
      ready.emit_to("main", "test://go", json("view=meeting&id=m1"));
      ASSERT_TRUE(host.pages_told([](PagesSeen& s) { return !s.events["main"].empty(); }));

      // Everything hidden: no view and no web process is left.
      ASSERT_TRUE(main->hide());
      EXPECT_TRUE(host.host_shows([] { return !window_holds_view("main"); }));
      EXPECT_TRUE(host.host_shows([] { return web_processes_below_us() == 0; }))
          << web_processes_below_us() << " web processes left";

      // Shown again: the page loads afresh where the user left it, visible,
      // and its calls work.
      ASSERT_TRUE(main->show());
      ASSERT_TRUE(host.pages_told(loads("main", 2)));
      {
        std::lock_guard lock(seen.mutex);
        const json& again = seen.loads["main"][1];
        EXPECT_EQ(again["state"], "visible");
        EXPECT_EQ(again["search"], "?view=meeting&id=m1");
        EXPECT_EQ(again["ping"], (json{{"ok", true}, {"value", {{"pong", 7}}}}));
      }
      EXPECT_EQ(web_processes_below_us(), 1);
      // Shown before the lifetime ran out: the view stays.
      ASSERT_TRUE(tray->show());
      ASSERT_TRUE(host.pages_told(loads("tray-popup", 1)));
      ASSERT_TRUE(tray->hide());
      ASSERT_TRUE(tray->show());
      std::this_thread::sleep_for(kViewLifetime * 3);
      EXPECT_TRUE(host.holds_view("tray-popup"));
      std::lock_guard lock(seen.mutex);
      EXPECT_EQ(seen.loads["tray-popup"].size(), 1u);
    };
    // Every wait is bounded, so the scenario ends and the host with it.
    driver = std::thread([scenario, &ready] {
      scenario();
      ready.request_exit();
    });
    return {};
  };

  char program[] = "test_shell_gtk";
  char* argv[] = {program, nullptr};
  int status = run_gtk_host(app, std::move(options), 1, argv);
  if (driver.joinable()) driver.join();
  app.wait_idle();
  EXPECT_EQ(status, 0);
}

}  // namespace quil::shell::views_test
