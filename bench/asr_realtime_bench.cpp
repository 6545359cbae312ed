// The realtime recogniser's client over loopback, against a fake service
// that answers at once:
// - BM_SonioxFinalLatency: from the end of the audio (the caller drops its
//   sender; the client sends the empty end frame) to the final text in the
//   caller's hands. Counters p50_ms and p90_ms over every session. Goal:
//   median under 5 ms.
// - BM_SonioxMinuteCpu: one minute of 20 ms frames (3,000 frames of 640
//   bytes, pushed ten times faster than real time) with a partial result
//   every tenth frame. Counter client_cpu_ms_per_audio_min: the CPU time of
//   the client's own threads (the session's task and the WebSocket I/O
//   thread), read from the kernel's per-thread accounting.
// Baseline: one binary message and its text answer over a bare WebSocket
// connection of the same client layer.
#include <benchmark/benchmark.h>

#include <dirent.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "asr/soniox.hpp"
#include "http/websocket.hpp"
#include "latency.hpp"
#include "ratio_reporter.hpp"
#include "support/ws_fake.hpp"
#include "thread_cpu.hpp"
#include "util/log.hpp"

namespace {

using quil::testing::WsFakeFrame;
using quil::testing::WsFakeServer;
using quil::testing::WsFakeSession;

constexpr const char* kRealtimeFinal =
    R"({"tokens":[{"text":"おわり","start_ms":0,"end_ms":300,"is_final":true}],"finished":true})";
constexpr const char* kRealtimePartial = R"({"tokens":[{"text":"途中","start_ms":0,"end_ms":100}]})";

// Answers every non-empty frame with a partial result when answer_every
// divides its number, and the end frame with the final text.
WsFakeServer::Script realtime_fake(int answer_every) {
  return [answer_every](WsFakeSession& s) {
    s.read();  // the configuration
    int frames = 0;
    while (auto frame = s.read()) {
      if (frame->text) continue;
      if (frame->data.empty()) {
        s.send_text(kRealtimeFinal);
        return;
      }
      if (answer_every > 0 && ++frames % answer_every == 0) s.send_text(kRealtimePartial);
    }
  };
}

quil::asr::SonioxClient realtime_client(const WsFakeServer& fake) {
  quil::asr::SonioxOptions options;
  options.ws_url = fake.url();
  return quil::asr::SonioxClient("bench-key", std::move(options));
}

const quil::asr::AudioFrame& frame_20ms() {
  static const quil::asr::AudioFrame frame(640, 0x11);
  return frame;
}

void BM_WebSocketRoundTripBaseline(benchmark::State& state) {
  WsFakeServer fake([](WsFakeSession& s) {
    while (auto frame = s.read()) s.send_text(kRealtimePartial);
  });
  auto ws = quil::http::WebSocket::connect(fake.url() + "/", {});
  if (!ws) {
    state.SkipWithError(ws.error().text().c_str());
    return;
  }
  std::string_view bytes(reinterpret_cast<const char*>(frame_20ms().data()), frame_20ms().size());
  for (auto _ : state) {
    if (!(*ws)->send_binary(bytes) || !(*ws)->read()) state.SkipWithError("round trip failed");
  }
}
BENCHMARK(BM_WebSocketRoundTripBaseline)->Unit(benchmark::kMicrosecond)->Iterations(500)->Repetitions(3);

void BM_SonioxFinalLatency(benchmark::State& state) {
  WsFakeServer fake(realtime_fake(0));
  auto client = realtime_client(fake);
  std::vector<double> latencies;
  for (auto _ : state) {
    state.PauseTiming();
    auto session = client.start_streaming();
    if (!session) {
      state.SkipWithError("start failed");
      break;
    }
    for (int i = 0; i < 5; ++i) session->audio.send(frame_20ms());
    // Wait until the connection is up, so only the finalisation is timed.
    while (!client.connected()) std::this_thread::yield();
    state.ResumeTiming();
    const auto started = std::chrono::steady_clock::now();
    session->audio.close();
    auto final_text = session->results.recv();
    latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    state.PauseTiming();
    if (!final_text || !final_text->is_final) state.SkipWithError("no final text");
    while (session->results.recv()) {
    }
    state.ResumeTiming();
  }
  state.counters["p50_ms"] = quil::bench::percentile(latencies, 0.5);
  state.counters["p90_ms"] = quil::bench::percentile(latencies, 0.9);
}
BENCHMARK(BM_SonioxFinalLatency)->Unit(benchmark::kMillisecond)->Iterations(200)->Repetitions(3);

void BM_SonioxMinuteCpu(benchmark::State& state) {
  constexpr int kFrames = 3000;  // 60 s of 20 ms frames
  WsFakeServer fake(realtime_fake(10));
  auto client = realtime_client(fake);
  double cpu_ms = 0;
  for (auto _ : state) {
    const int64_t io_before = quil::bench::threads_cpu_ns("quil-ws-io");
    auto session = client.start_streaming();
    if (!session) {
      state.SkipWithError("start failed");
      break;
    }
    std::thread reader([&results = session->results] {
      while (results.recv()) {
      }
    });
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) {
      session->audio.send(frame_20ms());
      next += std::chrono::milliseconds(2);
      std::this_thread::sleep_until(next);
    }
    fake.wait([&](const WsFakeServer& f) { return f.frames(f.connections() - 1).size() >= kFrames + 1; },
              std::chrono::seconds(30));
    // Before the end: the session's thread is gone once it has finished.
    const int64_t used = quil::bench::threads_cpu_ns("quil-soniox-rt") + quil::bench::threads_cpu_ns("quil-ws-io") - io_before;
    session->audio.close();
    reader.join();
    cpu_ms = static_cast<double>(used) / 1e6;
  }
  state.counters["client_cpu_ms_per_audio_min"] = cpu_ms;
}
BENCHMARK(BM_SonioxMinuteCpu)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  // Info lines per message are part of the client's cost; they go nowhere here.
  quil::util::init_logging({.dir = {}, .console = quil::util::LogConsole::None});
  return quil::bench::run_with_ratios(argc, argv, "BM_WebSocketRoundTripBaseline");
}
