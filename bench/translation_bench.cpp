// Two-way translation's own costs, against a loopback service that answers
// every 100 ms audio message at once with 100 ms of translated speech:
// - BM_TranslationLatency: audio in -> message sent (from handing a 100 ms
//   chunk to the speaker session until the service has the message) and
//   message received -> audio out (from the service sending its speech
//   until the frames are in the virtual-microphone ring). Counters
//   in_to_sent_p50_ms, received_to_out_p50_ms (and p90). Goal: each under
//   50 ms.
// - BM_TwoWayCpu: both directions for 3 s of real time (the microphone's
//   conversion at 48 kHz stereo, both sessions, both routes). Counter
//   cpu_percent_of_one_core: the CPU time of the translation threads, the
//   WebSocket I/O thread and the feeding thread's conversion work over the
//   wall time. Goal: under 10 %.
// Baseline: converting one 100 ms chunk to base64.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <numbers>
#include <thread>

#include "support/pal/fake_audio.hpp"
#include "support/pal/fakes.hpp"
#include "ratio_reporter.hpp"
#include "support/ws_fake.hpp"
#include "translation/audio_sources.hpp"
#include "translation/bidirectional.hpp"
#include "util/log.hpp"
#include "latency.hpp"
#include "thread_cpu.hpp"

namespace {

using namespace quil;
using namespace quil::translation;
using Clock = std::chrono::steady_clock;

std::vector<int16_t> tone_24k(size_t n) {
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<int16_t>(16'000 * std::sin(2 * std::numbers::pi * 440.0 * i / 24'000.0));
  return out;
}

// The service: records when each audio message arrived and when its answer
// left.
struct Service {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Clock::time_point> arrived, answered;
  std::string answer = R"({"type":"session.output_audio.delta","delta":")" + pcm_i16_to_base64(tone_24k(2'400)) + "\"}";
  testing::WsFakeServer server{[this](testing::WsFakeSession& s) {
    while (auto frame = s.read()) {
      if (!frame->text || frame->data.find("input_audio_buffer.append") == std::string::npos) continue;
      const auto now = Clock::now();
      {
        std::lock_guard lock(mutex);
        arrived.push_back(now);
        answered.push_back(Clock::now());
      }
      changed.notify_all();
      s.send_text(answer);
    }
  }};
};

struct Rig {
  std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "quil-bench-XXXXXX").string();
    return std::filesystem::path(::mkdtemp(pattern.data()));
  }();
  std::string ring_path = (dir / "quil-audio.ipc").string();
  pal::FakeAudioSystem audio;
  audio::VirtualMicState mic{[this] {
    audio::VirtualMicServices s;
    s.audio = &audio;
    s.ring_path = [this]() -> std::expected<std::string, std::string> { return ring_path; };
    return s;
  }()};
  Service service;
  std::unique_ptr<BidirectionalSession> session;
  std::shared_ptr<ipc::RingBuffer> reader;

  bool start() {
    IpcLeaseServices lease_services;
    lease_services.ring_path = [this]() -> std::expected<std::string, std::string> { return ring_path; };
    auto lease = IpcLease::acquire(mic, lease_services);
    if (!lease) return false;
    auto playback = std::make_unique<pal::FakeAudioPlayback>();
    (void)playback->start();
    OpenAiRealtimeOptions options;
    options.ws_url = service.server.url();
    auto started = BidirectionalSession::start({"ja", "en"}, "bench-key", "id", std::move(*lease), std::move(playback),
                                               kServiceRate, mic, options);
    if (!started) return false;
    session = std::move(*started);
    auto opened = ipc::RingBuffer::open_persistent(ring_path);
    if (!opened) return false;
    reader = *opened;
    return true;
  }
  ~Rig() {
    if (session) BidirectionalSession::stop(std::move(session), mic);
    std::filesystem::remove_all(dir);
  }
};

void BM_TranslationLatency(benchmark::State& state) {
  Rig rig;
  if (!rig.start()) {
    state.SkipWithError("the session did not start");
    return;
  }
  auto input = rig.session->user_mic_input();
  const AudioChunk chunk = tone_24k(2'400);
  std::vector<double> in_to_sent, received_to_out;
  ipc::RingFrame frame;
  for (auto _ : state) {
    size_t before;
    {
      std::lock_guard lock(rig.service.mutex);
      before = rig.service.arrived.size();
    }
    const auto handed = Clock::now();
    input.send(chunk);
    Clock::time_point arrived, answered;
    {
      std::unique_lock lock(rig.service.mutex);
      if (!rig.service.changed.wait_for(lock, std::chrono::seconds(5), [&] { return rig.service.arrived.size() > before; })) {
        state.SkipWithError("no message arrived");
        break;
      }
      arrived = rig.service.arrived[before];
      answered = rig.service.answered[before];
    }
    // 100 ms at 24 kHz becomes about ten 10 ms frames at 48 kHz.
    size_t frames = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (frames < 9 && Clock::now() < deadline) {
      if (rig.reader->read(frame)) {
        ++frames;
      } else {
        std::this_thread::yield();
      }
    }
    const auto out = Clock::now();
    while (rig.reader->read(frame)) {
    }
    in_to_sent.push_back(std::chrono::duration<double, std::milli>(arrived - handed).count());
    received_to_out.push_back(std::chrono::duration<double, std::milli>(out - answered).count());
  }
  state.counters["in_to_sent_p50_ms"] = quil::bench::percentile(in_to_sent, 0.5);
  state.counters["in_to_sent_p90_ms"] = quil::bench::percentile(in_to_sent, 0.9);
  state.counters["received_to_out_p50_ms"] = quil::bench::percentile(received_to_out, 0.5);
  state.counters["received_to_out_p90_ms"] = quil::bench::percentile(received_to_out, 0.9);
}
BENCHMARK(BM_TranslationLatency)->Unit(benchmark::kMillisecond)->Iterations(100)->Repetitions(3);

int64_t this_thread_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void BM_TwoWayCpu(benchmark::State& state) {
  double percent = 0;
  for (auto _ : state) {
    Rig rig;
    if (!rig.start()) {
      state.SkipWithError("the session did not start");
      break;
    }
    auto mic_sink = rig.session->user_mic_input();
    auto counterpart = rig.session->system_audio_input();
    auto resampler = make_resampler_to_openai(48'000);
    CaptureShared capture{std::move(*resampler), {}, {}, mic_sink};
    std::vector<float> stereo(960);
    for (size_t i = 0; i < 480; ++i) stereo[2 * i] = stereo[2 * i + 1] = 0.3f * std::sin(0.06f * i);
    const AudioChunk counterpart_10ms = tone_24k(240);
    const int64_t threads_before = quil::bench::threads_cpu_ns("quil-rt-") + quil::bench::threads_cpu_ns("quil-ws-io");
    int64_t feeding_ns = 0;
    ipc::RingFrame frame;
    const auto began = Clock::now();
    auto next = began;
    for (int tick = 0; tick < 300; ++tick) {  // 3 s in 10 ms steps
      const int64_t t0 = this_thread_cpu_ns();
      std::vector<float> mono(480);
      for (size_t i = 0; i < 480; ++i) mono[i] = (stereo[2 * i] + stereo[2 * i + 1]) / 2;
      capture.push_mono(mono);
      (void)counterpart.try_send(counterpart_10ms);
      while (rig.reader->read(frame)) {
      }
      feeding_ns += this_thread_cpu_ns() - t0;
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
    const double wall_ns = std::chrono::duration<double, std::nano>(Clock::now() - began).count();
    const int64_t used = quil::bench::threads_cpu_ns("quil-rt-") + quil::bench::threads_cpu_ns("quil-ws-io") - threads_before + feeding_ns;
    percent = 100.0 * static_cast<double>(used) / wall_ns;
  }
  state.counters["cpu_percent_of_one_core"] = percent;
}
BENCHMARK(BM_TwoWayCpu)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

void BM_Base64ChunkBaseline(benchmark::State& state) {
  const auto chunk = tone_24k(2'400);
  for (auto _ : state) benchmark::DoNotOptimize(pcm_i16_to_base64(chunk));
}
BENCHMARK(BM_Base64ChunkBaseline)->Unit(benchmark::kMicrosecond)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  quil::util::init_logging({.dir = {}, .console = quil::util::LogConsole::None});
  return quil::bench::run_with_ratios(argc, argv, "BM_Base64ChunkBaseline");
}
