// The auth commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"

namespace quil::auth::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

const json kSession = {{"access_token", "at"}, {"refresh_token", "rt"}, {"user_id", "u-1"},
                       {"email", "a@example.com"}, {"expires_at", 4102444800}};

const quil::testing::CommandCases kCases("auth", {
    // Account session
    {"get_session", json::object(), Answers::Null},
    {"set_session", {{"session", kSession}}, Answers::Null},
    {"persist_session_durable", {{"session", kSession}}, Answers::Null},
    {"load_session_durable", json::object(), Answers::Null},
    {"clear_session_durable", json::object(), Answers::Null},
    {"initialize_user", {{"userId", "u-1"}, {"email", "a@example.com"}}, Answers::Null},

    // No backend address is set here, and nobody is signed in.
    {"refresh_session", json::object(), Answers::Refusal},
    {"sign_in", {{"email", "a@example.com"}, {"password", "pw"}}, Answers::Refusal},
    {"sign_up", {{"email", "a@example.com"}, {"password", "pw"}}, Answers::Refusal},
    {"request_password_reset", {{"email", "a@example.com"}}, Answers::Refusal},
    {"confirm_password_reset", {{"email", "a@example.com"}, {"token", "123456"}, {"newPassword", "pw2"}},
     Answers::Refusal},
    {"sign_out", json::object(), Answers::Refusal},
    {"sign_in_with_google", json::object(), Answers::Refusal},
});

}  // namespace
}  // namespace quil::auth::command_cases
