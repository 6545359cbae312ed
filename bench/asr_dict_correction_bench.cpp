// correct_segments on a four-hour transcript (6,000 segments, Japanese with
// Latin names, 12 word timings each from a 2,000-word vocabulary) with a 500-term dictionary (half Latin
// names, half katakana terms with readings), against the bare cost of
// looking every term up exactly in every segment and word. The pipeline
// pays this once per recording. Goal: under 200 ms median.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "asr/dict_correction.hpp"
#include "ratio_reporter.hpp"
#include "util/log.hpp"

namespace {

constexpr int kSegments = 6000;
constexpr int kTerms = 500;

std::vector<quil::meetings::TranscriptSegment> g_transcript;
std::vector<quil::asr::TermEntry> g_terms;

const char* const kKatakana[] = {"ア", "イ", "ウ", "エ", "オ", "カ", "キ", "ク", "ケ", "コ", "サ", "シ", "ス", "セ",
                                 "ソ", "タ", "チ", "ツ", "テ", "ト", "ナ", "ニ", "ヌ", "ネ", "ノ", "ハ", "ヒ", "フ",
                                 "ヘ", "ホ", "マ", "ミ", "ム", "メ", "モ", "ラ", "リ", "ル", "レ", "ロ", "ー"};
const char* const kHiragana[] = {"あ", "い", "う", "え", "お", "か", "き", "く", "け", "こ", "さ", "し", "す", "せ",
                                 "そ", "た", "ち", "つ", "て", "と", "な", "に", "ぬ", "ね", "の", "は", "ひ", "ふ",
                                 "へ", "ほ", "ま", "み", "む", "め", "も", "ら", "り", "る", "れ", "ろ", "ー"};

const char* const kPhrases[] = {
    "来週までに見積もりを確認して、先方に共有してください。",
    "はい、その件は承知しました。",
    "納期については、もう一度調整が必要だと思います。",
    "えー、予算の上限はいくらでしたっけ？",
    "では次の議題に移りましょう。",
};

void build_fixture() {
  std::mt19937 rng(7);
  std::vector<std::string> latin;
  for (int i = 0; i < kTerms; ++i) {
    if (i % 2 == 0) {
      std::string name = "Prod";
      for (int k = 0; k < 5; ++k) name.push_back(static_cast<char>('a' + rng() % 26));
      latin.push_back(name);
      g_terms.push_back({name, std::nullopt, std::nullopt});
    } else {
      std::string term, reading;
      for (int k = 0; k < 5; ++k) {
        size_t c = rng() % 41;
        term += kKatakana[c];
        reading += kHiragana[c];
      }
      g_terms.push_back({term, reading, std::nullopt});
    }
  }
  // A spoken vocabulary of 2,000 words, from which every segment's 12 word
  // timings are drawn.
  std::vector<std::string> vocabulary;
  for (int v = 0; v < 2000; ++v) {
    std::string word;
    for (int k = 0; k < 2 + v % 3; ++k) word += kHiragana[rng() % 41];
    vocabulary.push_back(word);
  }
  for (int i = 0; i < kSegments; ++i) {
    std::string text = std::string(kPhrases[i % 5]) + " 第" + std::to_string(i) + "項";
    // Every tenth segment names a product, misheard by one letter.
    if (i % 10 == 0) {
      std::string name = latin[(i / 10) % latin.size()];
      name[0] = 'p';
      text = name + "の件です。" + text;
    }
    double start = i * 2.4;
    std::vector<quil::meetings::WordTiming> words;
    for (int w = 0; w < 12; ++w) {
      words.push_back({vocabulary[rng() % vocabulary.size()], start + w * 0.2, start + w * 0.2 + 0.18, "speaker_0"});
    }
    g_transcript.push_back({"Speaker 1", start, start + 2.3, text, std::move(words)});
  }
}

void BM_ExactLookupBaseline(benchmark::State& state) {
  for (auto _ : state) {
    size_t hits = 0;
    for (const auto& segment : g_transcript) {
      for (const auto& term : g_terms) {
        hits += segment.text.find(term.term) != std::string::npos;
        for (const auto& word : *segment.words) hits += word.text.find(term.term) != std::string::npos;
      }
    }
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_ExactLookupBaseline)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7);

void BM_CorrectSegments(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto transcript = g_transcript;
    state.ResumeTiming();
    quil::asr::correct_segments(transcript, g_terms);
    benchmark::DoNotOptimize(transcript.data());
  }
}
BENCHMARK(BM_CorrectSegments)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7);

}  // namespace

int main(int argc, char** argv) {
  quil::util::init_logging({.dir = {}, .console = quil::util::LogConsole::Stderr});
  build_fixture();
  return quil::bench::run_with_ratios(argc, argv, "BM_ExactLookupBaseline");
}
