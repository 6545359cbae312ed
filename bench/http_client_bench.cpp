// What the shared clients buy: a request through http_client::client(30),
// which reuses a kept-alive connection, against a request through a freshly
// built client, which must connect first (the baseline). Both go to a tiny
// loopback server in this program. Goals: a shared-client request under 70%
// of the baseline's median; the look-up alone (one lock, one hash search,
// one handle copy) under 1% of it, also with four threads asking at once.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <thread>

#include "http/shared_clients.hpp"
#include "ratio_reporter.hpp"

namespace {

std::string g_url;

// Answers every request on a connection with "ok" until the peer closes.
void serve_connection(int fd) {
  constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  std::string pending;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = pending.find("\r\n\r\n")) != std::string::npos;) {
      pending.erase(0, end + 4);
      if (::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL) < 0) break;
    }
  }
  ::close(fd);
}

// Starts the loopback server for the life of the process.
void start_server() {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener, 128) != 0) {
    std::abort();
  }
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  g_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/ping";
  std::thread([listener] {
    for (;;) {
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      std::thread(serve_connection, fd).detach();
    }
  }).detach();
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
