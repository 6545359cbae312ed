// The templates commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"

namespace quil::templates::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

const quil::testing::CommandCases kCases("templates", {
    // The built-in templates.
    {"cmd_get_template", {{"id", "weekly_standup"}}, Answers::Object},
    {"cmd_list_templates", json::object(), Answers::List},
});

}  // namespace
}  // namespace quil::templates::command_cases
