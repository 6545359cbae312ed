// Voice typing's per-dictation and per-buffer costs. The local formatter
// with a 500-term dictionary on a 2,000-character dictation (goal: under
// 2 ms median), and the microphone's per-buffer chain for a 10 ms buffer
// of a 48 kHz stereo float device: down-mix, whisper gain, level and the
// run's converter to 16 kHz (goal: under 0.2 ms). The baseline copies the
// dictation once per formatter rule.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <unordered_map>

#include "ratio_reporter.hpp"
#include "type_mode/samples.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "voice_dictionary/voice_formatter.hpp"

namespace {

constexpr int kVoiceTerms = 500;

std::string g_dictation;
std::unordered_map<std::string, std::string> g_dictionary;

const char* const kVoiceHiragana[] = {"あ", "い", "う", "え", "お", "か", "き", "く", "け", "こ", "さ", "し", "す", "せ",
                                      "そ", "た", "ち", "つ", "て", "と", "な", "に", "ぬ", "ね", "の", "は", "ひ", "ふ"};
const char* const kVoicePhrases[] = {"えーと来週までに見積もりを確認します", "かっこ仮かっこ閉じの資料をお願いします",
                                     "あのー納期については調整が必要です", "つまりその件は承知しました",
                                     "次に予算の上限を決めます"};

void build_voice_fixture() {
  std::mt19937 rng(11);
  std::vector<std::string> readings;
  for (int i = 0; i < kVoiceTerms; ++i) {
    std::string reading;
    for (int k = 0; k < 3 + i % 3; ++k) reading += kVoiceHiragana[rng() % 28];
    g_dictionary[reading] = "Term" + std::to_string(i);
    readings.push_back(reading);
  }
  while (quil::util::utf8_length(g_dictation) < 2000) {
    g_dictation += kVoicePhrases[rng() % 5];
    if (rng() % 3 == 0) g_dictation += readings[rng() % readings.size()];
    g_dictation += " ";
  }
}

void BM_CopyPerRuleBaseline(benchmark::State& state) {
  for (auto _ : state) {
    for (int rule = 0; rule < 140 + kVoiceTerms; ++rule) {
      std::string copy = g_dictation;
      benchmark::DoNotOptimize(copy.data());
    }
  }
}
BENCHMARK(BM_CopyPerRuleBaseline)->Unit(benchmark::kMicrosecond)->Repetitions(7);

void BM_FormatWith500Terms(benchmark::State& state) {
  const quil::voice_dictionary::VoiceFormatter formatter(g_dictionary);
  for (auto _ : state) {
    auto out = formatter.format(g_dictation);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FormatWith500Terms)->Unit(benchmark::kMicrosecond)->Repetitions(7);

void BM_CaptureBuffer10ms(benchmark::State& state) {
  std::vector<float> stereo(2 * 480);
  for (size_t i = 0; i < 480; ++i) stereo[2 * i] = stereo[2 * i + 1] = 0.3f * std::sin(0.13f * static_cast<float>(i));
  quil::type_mode::Resampler16k resampler(48'000);
  std::vector<int16_t> out;
  for (auto _ : state) {
    auto mono = quil::type_mode::to_mono_f32(stereo, 2);
    std::vector<int16_t> samples(mono.size());
    for (size_t i = 0; i < mono.size(); ++i) samples[i] = quil::type_mode::device_f32_to_i16(mono[i]);
    quil::type_mode::apply_whisper_gain(samples, 4.0f);
    benchmark::DoNotOptimize(quil::type_mode::audio_level(samples));
    out.clear();
    resampler.process(samples, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_CaptureBuffer10ms)->Unit(benchmark::kMicrosecond)->Repetitions(7);

}  // namespace

int main(int argc, char** argv) {
  quil::util::init_logging({.dir = {}, .console = quil::util::LogConsole::Stderr});
  build_voice_fixture();
  return quil::bench::run_with_ratios(argc, argv, "BM_CopyPerRuleBaseline");
}
