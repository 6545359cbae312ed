// The GTK host under the load a user puts on it: the main page fires bursts of
// calls (main-thread, task-runtime and worker commands, replies the size of a
// meeting list), receives a flood of events sent from workers, and navigates
// away while slow replies are still on their way; then it does it again, for
// many rounds. The host must answer every call the page still waits for and
// stay alive to the end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "shell/gtk_host.hpp"
#include "shell_gtk/host_once.hpp"

namespace quil::shell {
namespace {

using nlohmann::json;

constexpr int kRounds = 60;
constexpr int kMeetingsInAList = 40;

// Only `main` works; the other pages sit still. The round lives in the
// address, so each navigation starts the next one.
constexpr std::string_view kStressPage = R"JS(
const init = window.__QUIL_INIT__;
const post = (message) => window.webkit.messageHandlers.quil.postMessage(message);
const call = (cmd, args) => post({cmd, args, key: init.key}).then((reply) => JSON.parse(reply));
const round = Number(new URLSearchParams(location.search).get("round") || "0");
let events = 0;
window.__QUIL_DISPATCH__ = (event, payload) => {
  if (event === "stress://tick" && payload.round === round) events++;
};
function expect(what, answer, check) {
  if (!answer || answer.ok !== true || !check(answer.value)) throw what + ": " + JSON.stringify(answer);
}
async function stress() {
  if (round >= ROUNDS) {
    await call("stress_done", {round});
    return;
  }
  // Replies that arrive after this page is gone, and events from a worker
  // that keep coming while it goes.
  for (let i = 0; i < 6; i++) post({cmd: "slow", args: {ms: 5 + i * 12}, key: init.key});
  const flood = call("flood", {round, n: 40});
  const calls = [];
  for (let i = 0; i < 10; i++) {
    calls.push(call("echo_main", {i, text: "会議 " + i}).then((a) => expect("echo_main", a, (v) => v.i === i)));
    calls.push(call("echo_task", {i}).then((a) => expect("echo_task", a, (v) => v.i === i)));
    calls.push(call("meetings", {round}).then((a) => expect("meetings", a,
        (v) => Array.isArray(v) && v.length === MEETINGS && v[7].title === "第7回 定例会議")));
    calls.push(call("window_work", {i}).then((a) => expect("window_work", a, (v) => v === true)));
  }
  calls.push(call("no_such_command", {}).then((a) => { if (a.ok !== false) throw "unknown command answered ok"; }));
  await Promise.all(calls);
  await flood;
  await call("round_done", {round, events});
  // Every other round leaves while the flood is still arriving.
  if (round % 2 === 0) call("flood", {round, n: 60});
  location.replace("/index.html?round=" + (round + 1));
}
if (init.label === "main") stress().catch((e) => call("stress_fault", {round, error: String(e)}));
)JS";

AssetProvider stress_pages() {
  std::string html = "<!doctype html><meta charset=\"utf-8\"><title>s</title><script>const ROUNDS = " +
                     std::to_string(kRounds) + "; const MEETINGS = " + std::to_string(kMeetingsInAList) + ";" +
                     std::string(kStressPage) + "</script>";
  return [html](std::string_view path) -> std::optional<AssetData> {
    for (std::string_view page : {"/", "/index.html", "/floating.html", "/tray-popup.html", "/recording-panel.html"}) {
      if (path == page) return AssetData{"text/html; charset=utf-8", html};
    }
    return std::nullopt;
  };
}

// A list shaped like the meeting list a store of a few dozen meetings gives.
OrderedJson meeting_list(int round) {
  OrderedJson list = OrderedJson::array();
  for (int i = 0; i < kMeetingsInAList; ++i) {
    list.push_back(OrderedJson{{"id", fmt::format("m-{}-{}", round, i)},
                               {"title", fmt::format("第{}回 定例会議", i)},
                               {"status", i % 3 == 0 ? "ready" : "processing"},
                               {"created_at", "2026-12-17T10:00:00Z"},
                               {"duration_seconds", 60 * i},
                               {"speakers", OrderedJson::array({"田中", "佐藤", fmt::format("話者{}", i)})},
                               {"summary", std::string(static_cast<size_t>(20 + i * 7), 'x')}});
  }
  return list;
}

struct Progress {
  std::mutex mutex;
  std::condition_variable cv;
  int rounds_done = 0;
  int events_seen = 0;
  std::vector<std::string> faults;
  bool done = false;
  bool finished = false;  // the host returned
};

void register_stress_commands(App& app, Progress& progress) {
  auto& commands = app.commands();
  commands.at_once("echo_main", kWindows, [](CallContext& c) -> CommandResult {
    return OrderedJson{{"i", c.arg<int>("i")}, {"text", c.arg<std::string>("text")}};
  });
  commands.at_once("echo_task", kNothing, [](CallContext& c) -> CommandResult {
    return OrderedJson{{"i", c.arg<int>("i")}};
  });
  commands.when_done("meetings", kNothing, [](CallContext& c) -> CommandResult {
    return meeting_list(c.arg<int>("round"));
  });
  // A worker moving and asking about windows, as the floating bar's commands do.
  commands.when_done("window_work", kNothing, [&app](CallContext& c) -> CommandResult {
    auto bar = app.window("floating-bar");
    if (!bar) return std::unexpected(std::string("no bar"));
    int i = c.arg<int>("i");
    bool ok = bar->set_position(10 + i, 10).has_value() && !bar->is_visible() &&
              bar->current_monitor().has_value();
    return OrderedJson(ok);
  });
  commands.when_done("slow", kNothing, [](CallContext& c) -> CommandResult {
    std::this_thread::sleep_for(std::chrono::milliseconds(c.arg<int>("ms")));
    return meeting_list(-1);
  });
  commands.when_done("flood", kNothing, [&app](CallContext& c) -> CommandResult {
    int round = c.arg<int>("round"), n = c.arg<int>("n");
    for (int i = 0; i < n; ++i) {
      app.emit_to("main", "stress://tick", json{{"round", round}, {"i", i}, {"text", "文字起こし中"}});
      if (i % 8 == 0) app.emit("stress://broadcast", json{{"i", i}});
    }
    return OrderedJson(n);
  });
  commands.at_once("round_done", kNothing, [&progress](CallContext& c) -> CommandResult {
    std::lock_guard lock(progress.mutex);
    ++progress.rounds_done;
    progress.events_seen += c.arg<int>("events");
    return OrderedJson(nullptr);
  });
  commands.at_once("stress_fault", kNothing, [&progress, &app](CallContext& c) -> CommandResult {
    {
      std::lock_guard lock(progress.mutex);
      progress.faults.push_back(c.args().dump());
    }
    app.request_exit();
    return OrderedJson(nullptr);
  });
  commands.at_once("stress_done", kNothing, [&progress, &app](CallContext&) -> CommandResult {
    {
      std::lock_guard lock(progress.mutex);
      progress.done = true;
    }
    app.request_exit();
    return OrderedJson(nullptr);
  });
}

TEST(GtkHostStress, AnswersBurstsOfCallsAcrossNavigationsAndStaysUp) {
  if (!open_gtk_display()) GTEST_SKIP() << "no X11 display";
  if (!testing::claim_the_gtk_host()) GTEST_SKIP() << "the GTK host runs once per process";
  App app;
  Progress progress;
  register_stress_commands(app, progress);
  GtkHostOptions options;
  options.assets = stress_pages();
  options.content_security_policy = "default-src 'self'; script-src 'self' 'unsafe-inline'";
  options.setup = [](App&) -> std::expected<void, std::string> { return {}; };

  std::thread watchdog([&] {
    std::unique_lock lock(progress.mutex);
    if (!progress.cv.wait_for(lock, std::chrono::seconds(90), [&] { return progress.finished; })) {
      lock.unlock();
      ADD_FAILURE() << "the rounds did not finish within 90 s";
      app.request_exit();
    }
  });
  char program[] = "test_shell_gtk";
  char* argv[] = {program, nullptr};
  int status = run_gtk_host(app, std::move(options), 1, argv);
  {
    std::lock_guard lock(progress.mutex);
    progress.finished = true;
    progress.cv.notify_all();
  }
  watchdog.join();
  app.wait_idle();

  EXPECT_EQ(status, 0);
  std::lock_guard lock(progress.mutex);
  EXPECT_TRUE(progress.faults.empty()) << progress.faults.front();
  EXPECT_TRUE(progress.done);
  EXPECT_EQ(progress.rounds_done, kRounds);
  // Each round waited for its own flood to be answered, and the events of a
  // flood are sent before its answer.
  EXPECT_EQ(progress.events_seen, kRounds * 40);
}

}  // namespace
}  // namespace quil::shell
