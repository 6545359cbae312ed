// What a notes request costs the program itself, without the network: the
// user message and the Messages API body for a four-hour transcript (about
// 150,000 characters), then the reading of a notes reply, against copying
// the same bytes (the baseline). Goal: under 5x the baseline's median.
#include <benchmark/benchmark.h>

#include <cstring>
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

size_t request_bytes() {
  static const size_t bytes = quil::llm::messages_body("claude-sonnet-4-6", 8192, std::nullopt,
                                                       quil::llm::kSonnetNotesSystemPrompt,
                                                       quil::llm::build_notes_prompt_inner(input()))
                                  .size();
  return bytes;
}

void BM_CopyBaseline(benchmark::State& state) {
  std::string source(request_bytes() + reply().size(), 'a');
  std::memcpy(source.data(), input().transcript.data(), std::min(source.size(), input().transcript.size()));
  for (auto _ : state) {
    std::string copy(source.size(), '\0');
    std::memcpy(copy.data(), source.data(), source.size());
    benchmark::DoNotOptimize(copy.data());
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

int main(int argc, char** argv) { return quil::bench::run_with_ratios(argc, argv, "BM_CopyBaseline"); }
