// The hotkeys commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"

namespace quil::hotkeys::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

const quil::testing::CommandCases kCases("hotkeys", {
    // Hotkeys (no desktop here: nothing is grabbed)
    {"update_hotkey", {{"target", "paste_last"}, {"accelerator", "Command+Control+B"}}, Answers::Object},
    {"get_hotkey_config", json::object(), Answers::Object},
    {"is_capture_mode_active", json::object(), Answers::Boolean},
    {"get_cmd_hold_binding", json::object(), Answers::Object},
    {"set_cmd_hold_binding", {{"side", "off"}, {"action", "type_mode"}}, Answers::Null},
    {"get_cmd_hold_side", json::object(), Answers::Text},
    {"set_cmd_hold_side", {{"side", "left"}}, Answers::Null},
    {"set_cmd_key_paused", {{"paused", false}}, Answers::Null},
    {"check_accessibility_permission", json::object(), Answers::Boolean},
    {"request_accessibility_permission", json::object(), Answers::Boolean},

    // No clipboard without a desktop.
    {"paste_text", {{"text", "貼り付け"}}, Answers::Refusal},
});

}  // namespace
}  // namespace quil::hotkeys::command_cases
