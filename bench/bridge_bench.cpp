// What the HTTP bridge adds to a page call: a trivial command answered at
// once, called with POST /__quil/invoke over a kept-alive connection (key
// and Host checks, body parse, the hop to the main thread and back, the
// answer), against a bare cpp-httplib endpoint on the same machine that
// echoes the same body through the same client (the baseline). Goal: the
// bridge call's median under 1 ms. A command answered when done (a hop to
// the task runtime instead) is shown alongside.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "ratio_reporter.hpp"
#include "shell/http_bridge.hpp"

namespace {

using quil::shell::App;
using quil::shell::HttpBridge;

constexpr const char* kCall = R"({"cmd":"ping","args":{},"window":"main"})";
constexpr const char* kCallLater = R"({"cmd":"ping_later","args":{},"window":"main"})";
constexpr const char* kAnswer = R"({"ok":true,"value":"pong"})";

struct World {
  App app;
  std::thread main_loop;
  std::unique_ptr<HttpBridge> bridge;
  httplib::Server echo;
  std::thread echo_thread;
  int echo_port = 0;
};
World* g_world = nullptr;

std::unique_ptr<httplib::Client> client_for(int port) {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
  client->set_keep_alive(true);
  client->set_tcp_nodelay(true);
  return client;
}

void call(benchmark::State& state, httplib::Client& client, const char* path, const httplib::Headers& headers,
          const char* body, const char* expected) {
  for (auto _ : state) {
    auto res = client.Post(path, headers, body, "application/json");
    if (!res || res->status != 200 || res->body != expected) {
      state.SkipWithError("call failed");
      break;
    }
  }
}

void BM_BareHttplibEcho(benchmark::State& state) {
  auto client = client_for(g_world->echo_port);
  call(state, *client, "/echo", {}, kAnswer, kAnswer);
}
BENCHMARK(BM_BareHttplibEcho)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_BridgeInvokeAtOnce(benchmark::State& state) {
  auto client = client_for(g_world->bridge->port());
  call(state, *client, "/__quil/invoke", {{"X-Quil-Key", g_world->bridge->secret()}}, kCall, kAnswer);
}
BENCHMARK(BM_BridgeInvokeAtOnce)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_BridgeInvokeWhenDone(benchmark::State& state) {
  auto client = client_for(g_world->bridge->port());
  call(state, *client, "/__quil/invoke", {{"X-Quil-Key", g_world->bridge->secret()}}, kCallLater, kAnswer);
}
BENCHMARK(BM_BridgeInvokeWhenDone)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

void set_up(World& world) {
  auto ping = [](quil::shell::CallContext&) -> quil::CommandResult { return "pong"; };
  world.app.commands().at_once("ping", quil::kWindows, ping);
  world.app.commands().when_done("ping_later", quil::kNothing, ping);
  world.main_loop = std::thread([&world] { quil::shell::run_main_loop(world.app); });
  // Work posted before the loop installs itself runs in place.
  for (;;) {
    std::promise<std::thread::id> ran;
    world.app.post_main([&ran] { ran.set_value(std::this_thread::get_id()); });
    if (ran.get_future().get() == world.main_loop.get_id()) break;
  }
  auto assets = [](std::string_view) { return std::optional<quil::shell::AssetData>(); };
  auto bridge = HttpBridge::start(world.app, assets, "default-src 'self'");
  if (!bridge) std::abort();
  world.bridge = std::move(*bridge);

  world.echo.set_tcp_nodelay(true);
  world.echo.set_keep_alive_max_count(std::numeric_limits<size_t>::max());
  world.echo.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "application/json");
  });
  world.echo_port = world.echo.bind_to_any_port("127.0.0.1");
  if (world.echo_port <= 0) std::abort();
  world.echo_thread = std::thread([&world] { world.echo.listen_after_bind(); });
  while (!world.echo.is_running()) std::this_thread::yield();
}

void tear_down(World& world) {
  world.bridge->stop();
  world.echo.stop();
  world.echo_thread.join();
  world.app.request_exit();
  world.main_loop.join();
}

}  // namespace

int main(int argc, char** argv) {
  World world;
  g_world = &world;
  set_up(world);
  int rc = quil::bench::run_with_ratios(argc, argv, "BM_BareHttplibEcho");
  tear_down(world);
  return rc;
}
