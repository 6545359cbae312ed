// What a notes request costs the program itself, without the network: the
// Messages API body for a four-hour transcript (about 150,000 characters),
// written straight from the notes inputs as the client sends it, then the
// reading of a notes reply (BM_NotesRequestViaMessage: the same with the
// message made first and then escaped into the body), against copying
// the same bytes (the baseline: a fresh copy of the user message, of the body
// and of the reply). Goal: under 5x the baseline's median, in every run.
//
// The benchmarks run one after the other, so on a shared machine each meets
// a different load, and the baseline alone in its loop copies bytes that
// stay hot in the cache: their ratio moves from run to run by more than the
// work does. After them, the baseline and the request are
// timed in alternation, one iteration of each in turn, for several rounds:
// both see the same moment of the machine. Each round's ratio is its
// measured median over its baseline median; min, median and max over the
// rounds are printed against the goal, and a max over 5x is reported as a
// miss of the goal.
//
// The allocator is told to keep freed memory, so that neither side pays for
// handing half a megabyte back to the kernel and faulting it in again on
// every iteration (on virtual machines that dominates both and hides the
// work). Run with --keep-kernel-costs to measure with the default allocator.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>
#include <string_view>
#include <string>

#include <nlohmann/json.hpp>

#include "llm/notes_prompt.hpp"
#include "llm/sonnet.hpp"
#include "util/utf8.hpp"
#include "ratio_reporter.hpp"

namespace {

// Four hours of speech as a transcript: speaker-labelled Japanese lines.
const quil::llm::NotesPromptInput& input() {
  static const quil::llm::NotesPromptInput in = [] {
    quil::llm::NotesPromptInput i;
    const std::string line = "[01:23:45] 話者A: 来週のリリースに向けて、検証環境の準備を進めています。\n";
    size_t per_line = quil::util::utf8_length(line);
    for (size_t chars = 0; chars < 150000; chars += per_line) i.transcript += line;
    i.earlier_notes = "前回: リリース判定は木曜に実施。";
    i.duration_sec = 4 * 3600;
    return i;
  }();
  return in;
}

// A notes reply as the service sends it: the notes JSON inside a text block.
const std::string& reply() {
  static const std::string body = [] {
    nlohmann::json notes = {{"summary", std::string(3000, 'x')}, {"decisions", nlohmann::json::array()}};
    for (int i = 0; i < 40; ++i) {
      notes["decisions"].push_back({{"content", "リリースは来週木曜に実施する"}, {"owner", "佐藤"}, {"context", "検証完了のため"}});
    }
    nlohmann::json message = {{"content", nlohmann::json::array({{{"type", "text"}, {"text", notes.dump()}}})},
                              {"usage", {{"input_tokens", 120000}, {"output_tokens", 9000}}}};
    return message.dump();
  }();
  return body;
}

// The bytes the baseline copies: the user message and the body as one
// request makes them.
struct NotesCopySource {
  std::string user = quil::llm::build_notes_prompt_inner(input());
  std::string body = quil::llm::messages_body("claude-sonnet-4-6", 8192, std::nullopt,
                                              quil::llm::kSonnetNotesSystemPrompt, user);
};

const NotesCopySource& copy_source() {
  static const NotesCopySource source;
  return source;
}

void notes_copy_once() {
  std::string user_copy(copy_source().user);
  std::string body_copy(copy_source().body);
  std::string reply_copy(reply());
  benchmark::DoNotOptimize(user_copy.data());
  benchmark::DoNotOptimize(body_copy.data());
  benchmark::DoNotOptimize(reply_copy.data());
  benchmark::ClobberMemory();
}

// One request body and the reading of its reply; false when the reply
// could not be read.
bool notes_request_once() {
  std::string body = quil::llm::notes_messages_body("claude-sonnet-4-6", 8192, std::nullopt,
                                                    quil::llm::kSonnetNotesSystemPrompt, input(),
                                                    quil::llm::new_prompt_nonce(), false);
  benchmark::DoNotOptimize(body.data());
  auto notes = quil::llm::notes_from_messages_reply(reply(), false);
  benchmark::DoNotOptimize(notes);
  return notes.has_value();
}

void BM_CopyBaseline(benchmark::State& state) {
  for (auto _ : state) notes_copy_once();
}
BENCHMARK(BM_CopyBaseline)->Unit(benchmark::kMicrosecond)->Repetitions(7);

void BM_NotesRequestAndReply(benchmark::State& state) {
  for (auto _ : state) {
    if (!notes_request_once()) {
      state.SkipWithError("the notes reply could not be read");
      break;
    }
  }
}
BENCHMARK(BM_NotesRequestAndReply)->Unit(benchmark::kMicrosecond)->Repetitions(7);

// For comparison: the message made first as a string of its own, then
// escaped into the body (two passes over the transcript).
void BM_NotesRequestViaMessage(benchmark::State& state) {
  for (auto _ : state) {
    std::string user = quil::llm::build_notes_prompt_inner(input());
    std::string body = quil::llm::messages_body("claude-sonnet-4-6", 8192, std::nullopt,
                                                quil::llm::kSonnetNotesSystemPrompt, user);
    benchmark::DoNotOptimize(body.data());
    auto notes = quil::llm::notes_from_messages_reply(reply(), false);
    if (!notes) {
      state.SkipWithError("the notes reply could not be read");
      break;
    }
    benchmark::DoNotOptimize(notes);
  }
}
BENCHMARK(BM_NotesRequestViaMessage)->Unit(benchmark::kMicrosecond)->Repetitions(7);

double notes_bench_median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Alternating rounds (see the head comment); 1 when the request failed.
int print_paired_ratios() {
  constexpr int kRounds = 15, kPairs = 40;
  constexpr double kGoal = 5.0;
  using Clock = std::chrono::steady_clock;
  auto micros = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::micro>(b - a).count(); };
  for (int i = 0; i < 5; ++i) {  // warm both sides' memory
    notes_copy_once();
    if (!notes_request_once()) return 1;
  }
  std::vector<double> ratios;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<double> copy_us, request_us;
    for (int pair = 0; pair < kPairs; ++pair) {
      const auto t0 = Clock::now();
      notes_copy_once();
      const auto t1 = Clock::now();
      if (!notes_request_once()) return 1;
      const auto t2 = Clock::now();
      copy_us.push_back(micros(t0, t1));
      request_us.push_back(micros(t1, t2));
    }
    ratios.push_back(notes_bench_median(request_us) / notes_bench_median(copy_us));
  }
  const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  std::printf("\nrequest + reply over the copy, timed in alternation (%d rounds of %d pairs):\n", kRounds, kPairs);
  std::printf("  ratio min x%.2f  median x%.2f  max x%.2f  (goal: every round under x%.0f) %s\n", *low,
              notes_bench_median(ratios), *high, kGoal, *high < kGoal ? "meets the goal" : "MISSES the goal");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool keep_kernel_costs = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--keep-kernel-costs") {
      keep_kernel_costs = true;
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      break;
    }
  }
  if (!keep_kernel_costs) {
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
  }
  const int status = quil::bench::run_with_ratios(argc, argv, "BM_CopyBaseline");
  if (print_paired_ratios() != 0) {
    std::fprintf(stderr, "FAILED: the notes reply could not be read\n");
    return 1;
  }
  return status;
}
