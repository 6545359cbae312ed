// The ip_portfolio commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"

namespace quil::ip_portfolio::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

const quil::testing::CommandCases kCases("ip_portfolio", {
    // The portfolio tools that need no store.
    {"compute_opportunity_manual", {{"inputs", {{"mal_members", 1}, {"rights", "single"}, {"timing", "during"}}}},
     Answers::Object},
    {"decompose_ip_actions", {{"ipId", "x"}}, Answers::Object},
    {"compute_benchmark_comparison", {{"targetId", "x"}}, Answers::Object},
    {"generate_executive_export",
     {{"req", {{"ip_ids", json::array()}, {"period_days", 1}, {"reader", "executive"}, {"format", "ppt"}}}}, Answers::Object},

    // No language-model key here: the runtime that holds the store's path
    // is not managed.
    {"compute_ip_health", {{"inputs", json::array()}}, Answers::Refusal},
    {"ip_metrics_diff", {{"userId", "u"}, {"ipId", "x"}, {"days", 7}}, Answers::Refusal},
});

}  // namespace
}  // namespace quil::ip_portfolio::command_cases
