// Key release to text pasted: the stop of a streaming dictation against an
// ElevenLabs realtime fake on loopback that answers the end of speech at
// once, with an instant polish and an instant paste, so what is measured
// is the session's own work (capture end, last audio, end marker, the
// recogniser's answer over loopback, formatting, paste). Goal: p50 under
// 150 ms in speed and in quality mode. The baseline is one loopback
// WebSocket connection opened and closed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "http/websocket.hpp"
#include "latency.hpp"
#include "pal/active_window.hpp"
#include "support/pal/fake_audio.hpp"
#include "ratio_reporter.hpp"
#include "support/ws_fake.hpp"
#include "type_mode/session.hpp"
#include "util/log.hpp"

namespace {

using namespace std::chrono_literals;
using quil::testing::WsFakeFrame;
using quil::testing::WsFakeServer;
using quil::testing::WsFakeSession;

void instant_recogniser(WsFakeSession& s) {
  s.read_until([](const WsFakeFrame& f) { return f.data.find(R"("commit":true)") != std::string::npos; });
  s.send_text(R"({"message_type":"committed_transcript","text":"えーと明日の会議は十時からです"})");
  s.close_plain();
}

struct StopRig {
  WsFakeServer fake{instant_recogniser};
  quil::pal::FakeAudioSystem audio;
  quil::pal::FakeActiveWindow window;
  quil::type_mode::VoiceTypingSettings settings;
  std::chrono::steady_clock::time_point pasted_at;
  std::unique_ptr<quil::type_mode::VoiceTypingSession> session;

  StopRig() {
    audio.set_default_input(
        quil::pal::InputDevice{.id = "mic", .name = "Bench Mic", .config = {16'000, 1, quil::pal::SampleFormat::I16}});
    quil::type_mode::SessionServices s;
    s.audio = &audio;
    s.elevenlabs_key = [] { return std::optional<std::string>("xi-bench"); };
    s.stream.ws_url = fake.url();
    s.paste = [this](std::string_view) -> std::expected<void, std::string> {
      pasted_at = std::chrono::steady_clock::now();
      return {};
    };
    s.polish = [](std::string_view) -> quil::type_mode::TextResult { return std::string("明日の会議は10時からです。"); };
    s.window = &window;
    s.settings = &settings;
    s.resolve_engine = [] { return quil::type_mode::AsrMode::Scribe; };
    session = std::make_unique<quil::type_mode::VoiceTypingSession>(std::move(s));
  }

  // One dictation: start, a second of speech, then the release; the
  // milliseconds from the release to the paste.
  double dictate() {
    if (!session->type_mode_start()) return -1;
    while (!audio.input_started()) std::this_thread::sleep_for(1ms);
    std::vector<int16_t> buffer(160, 1000);
    for (int i = 0; i < 100; ++i) audio.deliver_i16(buffer);
    std::this_thread::sleep_for(150ms);  // the forwarder has sent it
    const auto released = std::chrono::steady_clock::now();
    auto stopped = session->type_mode_stop();
    if (!stopped || stopped->empty()) return -1;
    return std::chrono::duration<double, std::milli>(pasted_at - released).count();
  }
};

void release_to_paste(benchmark::State& state, const char* mode) {
  StopRig rig;
  (void)rig.settings.set_voice_typing_mode(mode);
  std::vector<double> samples;
  for (auto _ : state) {
    const double ms = rig.dictate();
    if (ms < 0) {
      state.SkipWithError("the dictation failed");
      return;
    }
    samples.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["p50_ms"] = quil::bench::percentile(samples, 0.5);
  state.counters["p99_ms"] = quil::bench::percentile(samples, 0.99);
}

void BM_LoopbackWsConnectBaseline(benchmark::State& state) {
  WsFakeServer fake;
  for (auto _ : state) {
    auto ws = quil::http::WebSocket::connect(fake.url(), {});
    if (!ws) {
      state.SkipWithError("no connection");
      return;
    }
    (*ws)->close();
  }
}
BENCHMARK(BM_LoopbackWsConnectBaseline)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3);

void BM_ReleaseToPasteSpeed(benchmark::State& state) { release_to_paste(state, "speed"); }
BENCHMARK(BM_ReleaseToPasteSpeed)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3);

void BM_ReleaseToPasteQuality(benchmark::State& state) { release_to_paste(state, "quality"); }
BENCHMARK(BM_ReleaseToPasteQuality)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  for (const char* name : {"quil::type_mode", "quil::asr::scribe_stream", "quil::asr::mic_lock"}) {
    quil::util::logger(name)->set_level(spdlog::level::warn);
  }
  return quil::bench::run_with_ratios(argc, argv, "BM_LoopbackWsConnectBaseline");
}
