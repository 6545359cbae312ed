// The voice-processing costs.
//
// BM_NoiseCancellerFrame, BM_VoiceIsolatorFrame, BM_NcAndIsolatorFrame: one
// 10 ms frame (480 samples at 48 kHz) of a voiced signal over noise through
// the noise canceller, the voice isolator, and both in the microphone
// cleaner (nc/nc_processor.hpp). The isolator runs a stand-in model in the
// layer sizes of a 512-channel ECAPA-TDNN on one thread every 25th frame,
// so its figure is the average over the frames. Goal: both together under
// 1 ms a frame on one core.
//
// BM_FbankFourHours: the filterbank of a four-hour 16 kHz recording in one
// call (goal: under 10 s).
//
// Baseline BM_PlainCopyBaseline: copying one frame.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

#include "nc/fbank.hpp"
#include "nc/nc_processor.hpp"
#include "nc/noise_canceller.hpp"
#include "nc/voice_isolator.hpp"
#include "ratio_reporter.hpp"
#include "support/embedding_models.hpp"

namespace {

using namespace quil;

// One second of a voiced buzz over noise at 48 kHz, on the 16-bit scale.
const std::vector<float>& voiced_second() {
  static const std::vector<float> samples = [] {
    std::vector<float> out(48'000);
    std::mt19937 random(3);
    std::normal_distribution<float> noise(0.0f, 500.0f);
    for (size_t i = 0; i < out.size(); ++i) {
      double v = 0;
      for (int h = 1; h <= 10; ++h) v += 3'000.0 / h * std::sin(2 * std::numbers::pi * 140.0 * h * static_cast<double>(i) / 48'000);
      out[i] = static_cast<float>(v) + noise(random);
    }
    return out;
  }();
  return samples;
}

std::span<const float, nc::kNcFrame> frame_at(size_t n) {
  const auto& s = voiced_second();
  return std::span<const float, nc::kNcFrame>(s.data() + (n % 100) * nc::kNcFrame, nc::kNcFrame);
}

std::filesystem::path bench_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quil-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

// The isolator on the ECAPA-sized stand-in, enrolled on the same voice so
// the gate is open; null (with the reason) when the model cannot be made.
std::unique_ptr<nc::VoiceIsolator> make_ecapa_isolator(std::string& why) {
  const std::filesystem::path dir = bench_folder();
  auto model = testing::make_embedding_model("ecapa", dir);
  if (!model) {
    why = model.error();
    return nullptr;
  }
  std::vector<float> enrolment(16'000);
  for (size_t i = 0; i < enrolment.size(); ++i) enrolment[i] = voiced_second()[i * 3] / 32768.0f;
  if (auto saved = nc::compute_and_save_enrollment(*model, enrolment, dir / "voice.npy"); !saved) {
    why = saved.error();
    return nullptr;
  }
  auto isolator = nc::VoiceIsolator::create(*model, dir / "voice.npy");
  if (!isolator) {
    why = isolator.error();
    return nullptr;
  }
  return std::move(*isolator);
}

// The same, or the benchmark skipped with the reason.
std::unique_ptr<nc::VoiceIsolator> ecapa_isolator(benchmark::State& state) {
  std::string why;
  auto isolator = make_ecapa_isolator(why);
  if (!isolator) state.SkipWithError(why.c_str());
  return isolator;
}

void BM_PlainCopyBaseline(benchmark::State& state) {
  std::array<float, nc::kNcFrame> out{};
  size_t n = 0;
  for (auto _ : state) {
    const auto in = frame_at(n++);
    std::memcpy(out.data(), in.data(), sizeof out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PlainCopyBaseline)->Repetitions(5);

void BM_NoiseCancellerFrame(benchmark::State& state) {
  nc::NoiseCanceller canceller;
  std::array<float, nc::kNcFrame> out{};
  size_t n = 0;
  for (auto _ : state) {
    canceller.process_frame(frame_at(n++), out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_NoiseCancellerFrame)->Repetitions(5)->Unit(benchmark::kMicrosecond);

void BM_VoiceIsolatorFrame(benchmark::State& state) {
  auto isolator = ecapa_isolator(state);
  if (!isolator) return;
  std::array<float, nc::kNcFrame> out{};
  size_t n = 0;
  for (auto _ : state) {
    isolator->process_frame(frame_at(n++), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["gain"] = isolator->gain();
}
BENCHMARK(BM_VoiceIsolatorFrame)->Repetitions(5)->Iterations(2'500)->Unit(benchmark::kMicrosecond);

void BM_NcAndIsolatorFrame(benchmark::State& state) {
  auto isolator = ecapa_isolator(state);
  if (!isolator) return;
  nc::NcProcessor processor(std::move(isolator));
  std::vector<float> second(voiced_second().size());
  for (size_t i = 0; i < second.size(); ++i) second[i] = voiced_second()[i] / 32768.0f;
  std::vector<float> out;
  out.reserve(nc::kNcFrame);
  size_t n = 0;
  for (auto _ : state) {
    out.clear();
    processor.process(std::span<const float>(second.data() + (n++ % 100) * nc::kNcFrame, nc::kNcFrame), out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_NcAndIsolatorFrame)->Repetitions(5)->Iterations(2'500)->Unit(benchmark::kMicrosecond);

void BM_FbankFourHours(benchmark::State& state) {
  const size_t count = 4ull * 3600 * 16'000;
  std::vector<float> recording(count);
  const auto& s = voiced_second();
  for (size_t i = 0; i < count; ++i) recording[i] = s[(i * 3) % s.size()] / 32768.0f;
  for (auto _ : state) {
    const nc::Fbank features = nc::compute_fbank(recording, 16'000);
    benchmark::DoNotOptimize(features.values.data());
    state.counters["rows"] = static_cast<double>(features.rows);
  }
}
BENCHMARK(BM_FbankFourHours)->Iterations(1)->Repetitions(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return quil::bench::run_with_ratios(argc, argv, "BM_PlainCopyBaseline"); }
