// The animeip commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"

namespace quil::animeip::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

const quil::testing::CommandCases kCases("animeip", {
    // No language-model key here: the runtime the title tracker takes the
    // store's path from is not managed.
    {"animeip_crawl_now", json::object(), Answers::Refusal},
    {"aggregate_buzz_from_sentinel", {{"userId", "local"}, {"ipId", "x"}, {"topic", "t"}}, Answers::Refusal},
    {"record_buzz_metric", {{"userId", "local"}, {"metric", json::array({"x", "s", "d", 1, nullptr, nullptr})}}, Answers::Refusal},
    {"list_buzz_metrics", {{"userId", "local"}, {"ipId", "x"}, {"fromDate", "a"}, {"toDate", "b"}}, Answers::Refusal},
    {"add_timeline_event", {{"userId", "local"}, {"event", {{"ip_id", "x"}, {"event_type", "other"}, {"title", "t"}, {"event_date", "d"}}}}, Answers::Refusal},
    {"list_timeline_events", {{"userId", "local"}, {"ipId", "x"}, {"fromDate", "a"}, {"toDate", "b"}}, Answers::Refusal},
});

}  // namespace
}  // namespace quil::animeip::command_cases
