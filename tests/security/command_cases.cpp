// The security commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"

namespace quil::security::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

const json kPolicy = {{"max_session_duration_min", 60}, {"require_encryption", true},   {"allow_cloud_asr", false},
                      {"allow_data_export", true},      {"allow_sharing", false},       {"audio_retention_days", 14},
                      {"require_screen_lock", true},    {"allowed_meeting_apps", {"zoom.us"}}};

const quil::testing::CommandCases kCases("security", {
    // No key is stored and no policy set: the defaults answer, and the audit
    // log starts empty.
    {"check_compliance_status", json::object(), Answers::Object},
    {"cmd_export_audit_log", {{"format", "csv"}, {"action", "settings_changed"}}, Answers::Text},
    {"cmd_get_audit_log", {{"limit", 10}, {"offset", 0}}, Answers::EmptyList},
    {"enable_encryption", json::object(), Answers::Null},
    {"get_api_key_status", {{"name", "openai_api_key"}}, Answers::Boolean},
    {"delete_api_key", {{"name", "soniox_api_key"}}, Answers::Null},
    {"get_device_id", json::object(), Answers::Text},
    {"get_encryption_status", json::object(), Answers::Object},
    {"get_security_policy", json::object(), Answers::Object},
    {"is_encryption_enabled", json::object(), Answers::Boolean},
    {"set_api_key", {{"name", "openai_api_key"}, {"value", "sk-test"}}, Answers::Null},
    {"update_security_policy", {{"policy", kPolicy}}, Answers::Object},
    {"get_api_key_storage", json::object(), Answers::Object},

    // The field key is not missing here, so there is none to replace.
    {"start_new_encryption_key", json::object(), Answers::Refusal},
});

}  // namespace
}  // namespace quil::security::command_cases
