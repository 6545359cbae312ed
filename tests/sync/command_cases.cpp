// The sync commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"

namespace quil::sync::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

const quil::testing::CommandCases kCases("sync", {
    // Device sync (nobody signed in here: an empty report)
    {"sync_now", json::object(), Answers::Object},
    {"get_sync_status", json::object(), Answers::Object},
    {"get_pending_sync_count", json::object(), Answers::Integer},
    {"export_sync_key", json::object(), Answers::Text},
    {"import_sync_key", {{"keyB64", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}}, Answers::Null},
});

}  // namespace
}  // namespace quil::sync::command_cases
