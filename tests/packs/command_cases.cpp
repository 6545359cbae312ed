// The packs commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"

namespace quil::packs::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

const quil::testing::CommandCases kCases("packs", {
    // Analysis packs: the fixed lists of packs, verticals and actions.
    {"pack_available_packs", json::object(), Answers::List},
    {"pack_available_verticals", json::object(), Answers::List},

    // Cover images of titles: no title, no catalogue asked.
    {"ip_image_lookup", {{"titles", json::array()}}, Answers::EmptyList},
    {"pack_marketing_actions", json::object(), Answers::List},
    {"pack_sales_actions", json::object(), Answers::List},
    {"pack_hr_actions", json::object(), Answers::List},
    {"pack_cs_actions", json::object(), Answers::List},
    {"pack_executive_actions", json::object(), Answers::List},
    {"pack_product_actions", json::object(), Answers::List},
    {"pack_alliance_actions", json::object(), Answers::List},
    {"pack_commerce_actions", json::object(), Answers::List},

    // No language-model key here: the packs' runtime is not managed either.
    {"pack_marketing_execute", {{"userId", "u"}, {"action", {{"name", "x"}, {"params", nullptr}}}}, Answers::Refusal},
    {"pack_sales_execute", {{"userId", "u"}, {"action", {{"name", "x"}, {"params", nullptr}}}}, Answers::Refusal},
    {"pack_hr_execute", {{"userId", "u"}, {"action", {{"name", "x"}, {"params", nullptr}}}}, Answers::Refusal},
    {"pack_cs_execute", {{"userId", "u"}, {"action", {{"name", "x"}, {"params", nullptr}}}}, Answers::Refusal},
    {"pack_executive_execute", {{"userId", "u"}, {"action", {{"name", "x"}, {"params", nullptr}}}}, Answers::Refusal},
    {"pack_product_execute", {{"userId", "u"}, {"action", {{"name", "x"}, {"params", nullptr}}}}, Answers::Refusal},
    {"pack_alliance_execute", {{"userId", "u"}, {"action", {{"name", "x"}, {"params", nullptr}}}}, Answers::Refusal},
    {"pack_commerce_execute", {{"userId", "u"}, {"action", {{"name", "x"}, {"params", nullptr}}}}, Answers::Refusal},
});

}  // namespace
}  // namespace quil::packs::command_cases
