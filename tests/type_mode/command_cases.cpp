// The type_mode commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"
#include "support/sql.hpp"

namespace quil::type_mode::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

// One dictation.
void seed(db::Connection& conn) {
  quil::testing::exec(conn, "INSERT INTO dictation_history (id, text) VALUES (1, '了解です。');");
}

const quil::testing::CommandCases kCases("type_mode", {
    // Voice typing's settings and history (one dictation seeded), with no
    // session running.
    {"get_asr_mode", json::object(), Answers::Text},
    {"set_asr_mode", {{"mode", "auto"}}, Answers::Null},
    {"get_asr_language", json::object(), Answers::Text},
    {"set_asr_language", {{"languageCode", "ja"}}, Answers::Null},
    {"get_nc_enabled", json::object(), Answers::Boolean},
    {"set_nc_enabled", {{"enabled", true}}, Answers::Null},
    {"get_output_style", json::object(), Answers::Text},
    {"set_output_style", {{"style", "natural"}}, Answers::Null},
    {"get_type_mode_style", json::object(), Answers::Text},
    {"set_type_mode_style", {{"style", "HoldToTalk"}}, Answers::Null},
    {"get_voice_typing_mode", json::object(), Answers::Text},
    {"set_voice_typing_mode", {{"mode", "balance"}}, Answers::Null},
    {"get_voice_output_language", json::object(), Answers::Text},
    {"set_voice_output_language", {{"language", "off"}}, Answers::Null},
    {"get_voice_isolation", json::object(), Answers::Boolean},
    {"set_voice_isolation", {{"enabled", false}}, Answers::Null},
    {"get_type_mode_polish", json::object(), Answers::Boolean},
    {"set_type_mode_polish", {{"enabled", true}}, Answers::Null},
    {"get_markdown_enabled", json::object(), Answers::Boolean},
    {"set_markdown_enabled", {{"enabled", false}}, Answers::Null},
    {"get_screen_context", json::object(), Answers::Boolean},
    {"set_screen_context", {{"enabled", false}}, Answers::Null},
    {"set_virtual_mic_enabled", {{"enabled", true}}, Answers::Null},
    {"get_whisper_mode", json::object(), Answers::Boolean},
    {"set_whisper_mode", {{"enabled", false}}, Answers::Null},
    {"is_type_mode_active", json::object(), Answers::Boolean},
    {"is_voice_ask_active", json::object(), Answers::Boolean},
    {"type_mode_status", json::object(), Answers::Boolean},
    {"start_voice_typing", json::object(), Answers::Null},
    {"test_network_latency", json::object(), Answers::List},
    {"get_dictation_history", json::object(), Answers::List},
    {"get_dictation_stats", json::object(), Answers::Object},
    {"delete_dictation", {{"id", 1}}, Answers::Null},
    {"clear_dictation_history", json::object(), Answers::Null},
    {"get_voice_enrolled", json::object(), Answers::Boolean},
    {"delete_voice_enrollment", json::object(), Answers::Null},

    // No microphone and no voice-typing session is managed here.
    {"enroll_voice", {{"seconds", 0}}, Answers::Refusal},
    {"paste_last_transcript", json::object(), Answers::Refusal},
    {"type_mode_start", json::object(), Answers::Refusal},
    {"type_mode_stop", json::object(), Answers::Refusal},
    {"type_mode_cancel", json::object(), Answers::Refusal},
    {"type_mode_force_reset", json::object(), Answers::Refusal},
    {"voice_ask_start", json::object(), Answers::Refusal},
    {"voice_ask_stop", json::object(), Answers::Refusal},
}, seed);

}  // namespace
}  // namespace quil::type_mode::command_cases
