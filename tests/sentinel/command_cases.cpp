// The sentinel commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"

namespace quil::sentinel::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

const quil::testing::CommandCases kCases("sentinel", {
    // No language-model key here: the runtime the Sentinel takes the store's
    // path from is not managed.
    {"sentinel_add_watch", {{"userId", "local"}, {"vertical", "anime-ip"}, {"topic", "t"}}, Answers::Refusal},
    {"sentinel_bulk_add_watches", {{"userId", "local"}, {"vertical", "anime-ip"}, {"topics", {"t"}}}, Answers::Refusal},
    {"sentinel_list_watches", {{"userId", "local"}}, Answers::Refusal},
    {"sentinel_toggle_watch", {{"watchId", 1}, {"enabled", false}}, Answers::Refusal},
    {"sentinel_remove_watch", {{"watchId", 1}}, Answers::Refusal},
    {"sentinel_recent_signals", {{"userId", "local"}}, Answers::Refusal},
    {"sentinel_classified_signals", {{"userId", "local"}}, Answers::Refusal},
    {"sentinel_bootstrap_benchmark_watches", {{"userId", "local"}}, Answers::Refusal},
    {"sentinel_run_now", {{"userId", "local"}}, Answers::Refusal},
});

}  // namespace
}  // namespace quil::sentinel::command_cases
