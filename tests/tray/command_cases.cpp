// The tray commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"

namespace quil::tray::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

const quil::testing::CommandCases kCases("tray", {
    {"get_tray_status", json::object(), Answers::Object},

    // No tray is built here.
    {"get_tray_menu", json::object(), Answers::Refusal},
    {"tray_menu_action", {{"id", "open-app"}}, Answers::Refusal},
});

}  // namespace
}  // namespace quil::tray::command_cases
