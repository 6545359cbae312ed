// The GTK host end to end under a virtual X server: real windows, real web
// views, pages calling commands and receiving events. GTK starts once per
// process, so one run of the host carries the whole scenario.
#include "shell/gtk_host.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell_gtk/host_once.hpp"
#include "support/app_data.hpp"
#include "support/temp_dir.hpp"

namespace quil::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kTestPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; connect-src 'self' quil-rec:";

// Every page runs this. `main` goes through the call paths and reports what
// it saw; the others only report who they are.
constexpr std::string_view kPageScript = R"JS(
const init = window.__QUIL_INIT__;
const post = (message) => window.webkit.messageHandlers.quil.postMessage(message);
// A reply is the JSON text of the answer.
const call = (cmd, args) => post({cmd, args, key: init.key}).then((reply) => JSON.parse(reply));
async function run() {
  const report = {label: init.label, transport: init.transport, path: location.pathname};
  report.ping = await call("ping", {n: 1});
  report.login_item = await call("plugin:autostart|enable", {});
  report.dialog = await call("plugin:dialog|message", {});
  if (init.label === "main") {
    window.__QUIL_DISPATCH__ = (event, payload) => call("report_event", {label: init.label, event, payload});
    report.later = await call("ping_later", {n: 2});
    report.unknown = await call("no_such_command", {});
    report.missing_arg = await call("ping", {});
    // Calls are handled in order: once two later calls are answered, an
    // answer to the keyless ones would already have arrived.
    let settled = 0;
    post({cmd: "ping", args: {n: 3}, key: "0".repeat(64)}).finally(() => { settled++; });
    post({cmd: "ping", args: {n: 4}}).finally(() => { settled++; });
    await call("ping", {n: 5});
    await call("ping", {n: 6});
    report.dropped_settled = settled;
    const page = await fetch(location.href);
    report.page = {status: page.status, csp: page.headers.get("content-security-policy"),
                   type: page.headers.get("content-type")};
    report.missing_asset = (await fetch("/missing.js")).status;
    const recording = await fetch("quil-rec://localhost" + encodeURI(RECORDING));
    report.recording = {status: recording.status, body: await recording.text()};
    const part = await fetch("quil-rec://localhost" + encodeURI(RECORDING), {headers: {Range: "bytes=2-4"}});
    report.part = {status: part.status, body: await part.text(), range: part.headers.get("content-range")};
    report.outside = (await fetch("quil-rec://localhost" + encodeURI(OUTSIDE))).status;
  }
  await call("report", report);
}
run().catch((e) => call("report", {label: init.label, error: String(e)}));
)JS";

AssetProvider test_pages(const fs::path& recording, const fs::path& outside) {
  std::string html = "<!doctype html><meta charset=\"utf-8\"><title>t</title><script>const RECORDING = " +
                     json(recording.string()).dump() + "; const OUTSIDE = " + json(outside.string()).dump() + ";" +
                     std::string(kPageScript) + "</script>";
  return [html](std::string_view path) -> std::optional<AssetData> {
    for (std::string_view page : {"/", "/index.html", "/floating.html", "/tray-popup.html", "/recording-panel.html"}) {
      if (path == page) return AssetData{"text/html; charset=utf-8", html};
    }
    return std::nullopt;
  };
}

// What the pages and the host told the test.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> labels_at_setup;
  std::map<std::string, bool> visible_at_setup;
  std::optional<Monitor> main_monitor, primary_monitor;
  bool bar_shown = false, bar_hidden_again = false;
  bool tray_hidden_by_close = false, tray_shows_after_close = false;
  bool setup_done = false;
  bool call_before_setup = false;
  int login_item_calls = 0;
  std::map<std::string, json> reports;  // by label
  std::vector<std::pair<std::string, json>> main_events;
  std::vector<std::string> bar_events;
  int exit_requests = 0;
  bool finished = false;
  std::condition_variable finished_cv;
};

// The close button's path: a delete event dispatched to the window whose
// X11 role is the label.
void close_like_the_window_manager(std::string_view label) {
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    const char* role = gtk_window_get_role(window);
    if (role == nullptr || label != role) continue;
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
    event->any.send_event = TRUE;
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  g_list_free(toplevels);
}

const json kTrickyPayload = {{"text", "改行\u2028区切り\u2029 \"quoted\" \\ </script>"}, {"n", 42}};

void register_test_commands(App& app, Seen& seen) {
  auto& commands = app.commands();
  commands.at_once("ping", kWindows, [&seen](CallContext& c) -> CommandResult {
    {
      std::lock_guard lock(seen.mutex);
      if (!seen.setup_done) seen.call_before_setup = true;
    }
    return OrderedJson{{"pong", c.arg<int>("n")}};
  });
  commands.when_done("ping_later", kNothing, [](CallContext& c) -> CommandResult {
    return OrderedJson{{"pong", c.arg<int>("n")}};
  });
  // Plug-in commands: the pages may show a dialog but not switch the login item.
  commands.at_once("plugin:autostart|enable", kWindows, [&seen](CallContext&) -> CommandResult {
    std::lock_guard lock(seen.mutex);
    ++seen.login_item_calls;
    return OrderedJson(nullptr);
  });
  commands.when_done("plugin:dialog|message", kNothing, [](CallContext&) -> CommandResult { return OrderedJson("Ok"); });
  // Then the user closes the tray pop-up (hidden, not destroyed) and `main`
  // (the app is asked to exit).
  auto close_windows = [&seen, &app] {
    app.post_main([&seen, &app] {
      close_like_the_window_manager("tray-popup");
      auto tray = app.window("tray-popup");
      bool hidden = !tray->is_visible();
      bool shows_again = tray->show().has_value() && tray->is_visible();
      {
        std::lock_guard lock(seen.mutex);
        seen.tray_hidden_by_close = hidden;
        seen.tray_shows_after_close = shows_again;
      }
      close_like_the_window_manager("main");
    });
  };
  // With the lock held: true once every page reported and the event came back.
  auto all_seen = [&seen] {
    bool event_back = false;
    for (const auto& [event, payload] : seen.main_events) event_back |= event == "test://hello";
    return seen.reports.size() == 4 && event_back;
  };
  commands.at_once("report", kWindows, [&seen, &app, all_seen, close_windows](CallContext& c) -> CommandResult {
    json report = c.args();
    std::string label = report.value("label", "");
    bool done = false;
    {
      std::lock_guard lock(seen.mutex);
      seen.reports[label] = report;
      done = all_seen();
    }
    if (label == "main") {
      // From a worker, as most events are sent; one for another window first.
      app.spawn([&app] {
        app.emit_to("floating-bar", "test://not-for-main", json{{"x", 1}});
        app.emit_to("main", "test://hello", kTrickyPayload);
      });
    }
    if (done) close_windows();
    return OrderedJson(nullptr);
  });
  commands.at_once("report_event", kWindows, [&seen, all_seen, close_windows](CallContext& c) -> CommandResult {
    auto [label, event, payload] = c.args<std::string, std::string, json>("label", "event", "payload");
    bool done = false;
    {
      std::lock_guard lock(seen.mutex);
      if (label == "main") seen.main_events.emplace_back(event, payload);
      done = all_seen();
    }
    if (done) close_windows();
    return OrderedJson(nullptr);
  });
}

std::expected<void, std::string> observe_windows(App& app, Seen& seen) {
  std::lock_guard lock(seen.mutex);
  seen.labels_at_setup = app.window_labels();
  for (const auto& label : seen.labels_at_setup) seen.visible_at_setup[label] = app.window(label)->is_visible();
  auto main = app.window("main");
  auto bar = app.window("floating-bar");
  if (!main || !bar) return std::unexpected(std::string("windows missing"));
  if (auto m = main->current_monitor(); m) seen.main_monitor = *m;
  if (auto m = main->primary_monitor(); m) seen.primary_monitor = *m;
  if (!bar->set_size(400, 50) || !bar->set_position(10, 10) || !bar->enable_hover_without_focus()) {
    return std::unexpected(std::string("window operation failed"));
  }
  seen.bar_shown = bar->show().has_value() && bar->is_visible();
  seen.bar_hidden_again = bar->hide().has_value() && !bar->is_visible();
  // A page loads when its window first shows; shown once, these report too.
  for (const char* label : {"tray-popup", "recording-panel"}) {
    auto window = app.window(label);
    if (!window || !window->show() || !window->hide()) return std::unexpected(std::string("window operation failed"));
  }
  seen.setup_done = true;
  return {};
}

TEST(GtkHost, ServesPagesCallsAndEventsThenQuits) {
  if (!open_gtk_display()) GTEST_SKIP() << "no X11 display";
  // The host runs once per process, as the program runs it.
  if (!quil::testing::claim_the_gtk_host()) GTEST_SKIP() << "the GTK host runs once per process";
  quil::testing::AppDataDir data;
  quil::testing::TempDir elsewhere;
  const fs::path recording = data.recordings_dir() / "take one.wav";
  quil::testing::write_file(recording, "RIFF-data");
  const fs::path outside = elsewhere.path() / "secret.wav";
  quil::testing::write_file(outside, "secret");

  App app;
  Seen seen;
  register_test_commands(app, seen);
  GtkHostOptions options;
  options.assets = test_pages(recording, outside);
  options.content_security_policy = std::string(kTestPolicy);
  options.recording_roots = {data.recordings_dir()};
  options.setup = [&seen](App& a) { return observe_windows(a, seen); };
  options.on_exit_requested = [&seen](App&) {
    std::lock_guard lock(seen.mutex);
    ++seen.exit_requests;
  };

  // A page that never reports must not hang the suite.
  std::thread watchdog([&] {
    std::unique_lock lock(seen.mutex);
    if (!seen.finished_cv.wait_for(lock, std::chrono::seconds(20), [&] { return seen.finished; })) {
      lock.unlock();
      ADD_FAILURE() << "the pages did not finish within 20 s";
      app.request_exit();
    }
  });
  ::testing::internal::CaptureStderr();
  char program[] = "test_shell_gtk";
  char* argv[] = {program, nullptr};
  int status = run_gtk_host(app, std::move(options), 1, argv);
  std::string errors = ::testing::internal::GetCapturedStderr();
  {
    std::lock_guard lock(seen.mutex);
    seen.finished = true;
    seen.finished_cv.notify_all();
  }
  watchdog.join();
  app.wait_idle();

  EXPECT_EQ(status, 0);
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.exit_requests, 1);  // closing `main` asked once
  // Windows: all four before the set-up, in table order, only `main` shown.
  EXPECT_EQ(seen.labels_at_setup, (std::vector<std::string>{"main", "floating-bar", "tray-popup", "recording-panel"}));
  EXPECT_EQ(seen.visible_at_setup, (std::map<std::string, bool>{
                                       {"main", true}, {"floating-bar", false}, {"tray-popup", false},
                                       {"recording-panel", false}}));
  EXPECT_TRUE(seen.tray_hidden_by_close);
  EXPECT_TRUE(seen.tray_shows_after_close);
  EXPECT_TRUE(seen.bar_shown);
  EXPECT_TRUE(seen.bar_hidden_again);
  ASSERT_TRUE(seen.main_monitor.has_value());
  EXPECT_GT(seen.main_monitor->width, 0);
  EXPECT_GE(seen.main_monitor->scale, 1);
  EXPECT_TRUE(seen.primary_monitor.has_value());
  EXPECT_FALSE(seen.call_before_setup);

  // Every page loaded from its own address with its own label.
  const std::map<std::string, std::string> pages = {{"main", "/index.html"},
                                                    {"floating-bar", "/floating.html"},
                                                    {"tray-popup", "/tray-popup.html"},
                                                    {"recording-panel", "/recording-panel.html"}};
  for (const auto& [label, path] : pages) {
    SCOPED_TRACE(label);
    ASSERT_TRUE(seen.reports.contains(label));
    const json& report = seen.reports[label];
    EXPECT_FALSE(report.contains("error")) << report.dump();
    EXPECT_EQ(report.value("transport", ""), "gtk");
    EXPECT_EQ(report.value("path", ""), path);
    EXPECT_EQ(report["ping"], (json{{"ok", true}, {"value", {{"pong", 1}}}}));
    EXPECT_EQ(report["login_item"], (json{{"ok", false}, {"error", "Command plugin:autostart|enable not allowed"}, {"kind", "not_permitted"}}));
    EXPECT_EQ(report["dialog"], (json{{"ok", true}, {"value", "Ok"}}));
  }
  EXPECT_EQ(seen.login_item_calls, 0);

  const json& main = seen.reports["main"];
  EXPECT_EQ(main["later"], (json{{"ok", true}, {"value", {{"pong", 2}}}}));
  EXPECT_EQ(main["unknown"], (json{{"ok", false}, {"error", unknown_command_text("no_such_command")}, {"kind", "unknown_command"}}));
  const std::string missing_n = "invalid args `n` for command `ping`: command ping missing required key n";
  EXPECT_EQ(main["missing_arg"], (json{{"ok", false}, {"error", missing_n}, {"kind", "invalid_input"}}));
  // Calls without the right key: never answered, one error line each.
  EXPECT_EQ(main["dropped_settled"], 0);
  size_t drop_lines = 0;
  for (size_t at = errors.find("[Shell] dropped a page call"); at != std::string::npos;
       at = errors.find("[Shell] dropped a page call", at + 1)) {
    ++drop_lines;
  }
  EXPECT_EQ(drop_lines, 2u) << errors;

  // Assets carry the policy and their type; unknown ones are 404.
  EXPECT_EQ(main["page"], (json{{"status", 200}, {"csp", kTestPolicy}, {"type", "text/html; charset=utf-8"}}));
  EXPECT_EQ(main["missing_asset"], 404);
  // Recordings: inside the root served (whole and in part), outside refused.
  EXPECT_EQ(main["recording"], (json{{"status", 200}, {"body", "RIFF-data"}}));
  EXPECT_EQ(main["part"], (json{{"status", 206}, {"body", "FF-"}, {"range", "bytes 2-4/9"}}));
  EXPECT_EQ(main["outside"], 403);

  // Only the event addressed to `main` reached it, intact.
  ASSERT_EQ(seen.main_events.size(), 1u);
  EXPECT_EQ(seen.main_events[0].first, "test://hello");
  EXPECT_EQ(seen.main_events[0].second, kTrickyPayload);
}

void run_with_failing_setup() {
  App app;
  GtkHostOptions options;
  options.setup = [](App&) -> std::expected<void, std::string> { return std::unexpected(std::string("no database")); };
  run_gtk_host(app, std::move(options), 0, nullptr);
}

TEST(GtkHostDeathTest, AFailedSetupEndsTheProcessWithItsError) {
  if (!open_gtk_display()) GTEST_SKIP() << "no X11 display";
  // A fresh process runs the host: GTK starts once per process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(run_with_failing_setup(), "Failed to setup app: no database");
}

}  // namespace
}  // namespace quil::shell
