// What the shared clients buy: a request through http_client::client(30),
// which reuses a kept-alive connection, against a request through a freshly
// built client, which must connect first (the baseline). Both go to a tiny
// loopback server in this program. Goals: a shared-client request under 70%
// of the baseline's median; the look-up alone (one lock, one hash search,
// one handle copy) under 1% of it, also with four threads asking at once.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <thread>

#include "http/shared_clients.hpp"
#include "keep_alive_server.hpp"
#include "ratio_reporter.hpp"

namespace {

std::string g_url;

// Starts the loopback server for the life of the process.
void start_server() {
  static const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  g_url = quil::bench::serve_keep_alive(kAnswer) + "/ping";
}

void check(benchmark::State& state, const std::expected<quil::http::Response, quil::http::Error>& res) {
  if (!res || res->body != "ok") state.SkipWithError("request failed");
}

void BM_RequestFreshClient(benchmark::State& state) {
  for (auto _ : state) {
    auto client = quil::http::Client::build(30);
    check(state, client->send(quil::http::Request::get(g_url)));
  }
}
BENCHMARK(BM_RequestFreshClient)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_RequestSharedClient(benchmark::State& state) {
  for (auto _ : state) check(state, quil::http_client::client(30).send(quil::http::Request::get(g_url)));
}
BENCHMARK(BM_RequestSharedClient)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_SharedClientLookup(benchmark::State& state) {
  constexpr uint64_t kTimeouts[] = {8, 10, 15, 20, 30, 60, 180, 300, 600, 1800};
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    auto client = quil::http_client::client(kTimeouts[i++ % std::size(kTimeouts)]);
    benchmark::DoNotOptimize(client);
  }
}
BENCHMARK(BM_SharedClientLookup)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_SharedClientLookupFourThreads(benchmark::State& state) { BM_SharedClientLookup(state); }
BENCHMARK(BM_SharedClientLookupFourThreads)
    ->Unit(benchmark::kMicrosecond)
    ->Threads(4)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  start_server();
  return quil::bench::run_with_ratios(argc, argv, "BM_RequestFreshClient");
}
