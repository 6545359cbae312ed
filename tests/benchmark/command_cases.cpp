// The benchmark commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"

namespace quil::benchmark::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

const quil::testing::CommandCases kCases("benchmark", {
    // No language-model key here: the runtime that holds the store's path
    // is not managed.
    {"list_benchmark_events", json::object(), Answers::Refusal},
    {"benchmark_event_count", json::object(), Answers::Refusal},
    {"import_benchmark_csv", json::object(), Answers::Refusal},
    {"list_unvalidated_events", json::object(), Answers::Refusal},
    {"record_event_validation", {{"eventId", 1}, {"status", "valid"}}, Answers::Refusal},
    {"delete_unverifiable_events", {{"statusIn", {"mismatch"}}}, Answers::Refusal},
    {"extract_benchmark_patterns", json::object(), Answers::Refusal},
    {"generate_summaries_rule", json::object(), Answers::Refusal},
    {"generate_summaries_llm", json::object(), Answers::Refusal},
    {"analyze_benchmark", {{"targetIp", "x"}, {"targetStatus", "s"}}, Answers::Refusal},
    {"refresh_event_metrics", json::object(), Answers::Refusal},
    {"crawl_historical_sns", json::object(), Answers::Refusal},
    {"list_benchmark_sns_signals", json::object(), Answers::Refusal},

    // A name that is no plain file name is refused before anything is written.
    {"save_export_text", {{"filename", ""}, {"content", "x"}}, Answers::Refusal},
    {"save_export_binary", {{"filename", "a/b"}, {"content", {1, 2}}}, Answers::Refusal},
});

}  // namespace
}  // namespace quil::benchmark::command_cases
