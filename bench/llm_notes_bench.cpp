// What a notes request costs the program itself, without the network: the
// user message and the Messages API body for a four-hour transcript (about
// 150,000 characters), then the reading of a notes reply, against copying
// the same bytes (the baseline: a fresh copy of the user message, of the body
// and of the reply). Goal: under 5x the baseline's median.
//
// The allocator is told to keep freed memory, so that neither side pays for
// handing half a megabyte back to the kernel and faulting it in again on
// every iteration (on virtual machines that dominates both and hides the
// work). Run with --keep-kernel-costs to measure with the default allocator.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstring>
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

void BM_CopyBaseline(benchmark::State& state) {
  const std::string user = quil::llm::build_notes_prompt_inner(input());
  const std::string body = quil::llm::messages_body("claude-sonnet-4-6", 8192, std::nullopt,
                                                    quil::llm::kSonnetNotesSystemPrompt, user);
  for (auto _ : state) {
    std::string user_copy(user);
    std::string body_copy(body);
    std::string reply_copy(reply());
    benchmark::DoNotOptimize(user_copy.data());
    benchmark::DoNotOptimize(body_copy.data());
    benchmark::DoNotOptimize(reply_copy.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CopyBaseline)->Unit(benchmark::kMicrosecond)->Repetitions(7);

void BM_NotesRequestAndReply(benchmark::State& state) {
  for (auto _ : state) {
    std::string user = quil::llm::build_notes_prompt_inner(input());
    std::string body = quil::llm::messages_body("claude-sonnet-4-6", 8192, std::nullopt,
                                                quil::llm::kSonnetNotesSystemPrompt, user);
    benchmark::DoNotOptimize(body.data());
    auto notes = quil::llm::notes_from_messages_reply(reply(), false);
    if (!notes) state.SkipWithError(notes.error().c_str());
    benchmark::DoNotOptimize(notes);
  }
}
BENCHMARK(BM_NotesRequestAndReply)->Unit(benchmark::kMicrosecond)->Repetitions(7);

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
  return quil::bench::run_with_ratios(argc, argv, "BM_CopyBaseline");
}
