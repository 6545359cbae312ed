// The audio commands' cases for the command table's test
// (support/command_cases.hpp).
#include "support/command_cases.hpp"

namespace quil::audio::command_cases {
namespace {

using nlohmann::json;
using quil::testing::Answers;

const quil::testing::CommandCases kCases("audio", {
    // Audio capture
    {"get_system_audio_enabled", json::object(), Answers::Boolean},
    {"set_system_audio_enabled", {{"enabled", true}}, Answers::Null},
    {"is_system_audio_capturing", json::object(), Answers::Boolean},
    {"open_mic_settings", json::object(), Answers::Null},
    {"is_capturing", json::object(), Answers::Boolean},
    {"start_capture", json::object(), Answers::Null},
    {"stop_capture", json::object(), Answers::Null},
    {"auto_stop_optout_set", {{"meetingKey", "evt-1"}, {"alwaysManual", true}}, Answers::Null},
    {"auto_stop_optout_is_set", {{"meetingKey", "evt-1"}}, Answers::Boolean},
    {"auto_stop_optout_clear", {{"meetingKey", "evt-1"}}, Answers::Null},
    {"auto_record_silence_timeout_get", json::object(), Answers::Integer},
    {"auto_record_silence_timeout_set", {{"value", 120}}, Answers::Null},
    {"check_system_audio_available", json::object(), Answers::Boolean},
    {"check_system_audio_permission", json::object(), Answers::Boolean},
    {"virtual_mic_start", json::object(), Answers::Null},
    {"virtual_mic_stop", json::object(), Answers::Null},
    {"virtual_mic_is_running", json::object(), Answers::Boolean},
    {"virtual_mic_auto_enabled_get", json::object(), Answers::Boolean},
    {"virtual_mic_auto_enabled_set", {{"enabled", false}}, Answers::Null},
    {"get_virtual_mic_enabled", json::object(), Answers::Boolean},

    // No capture manager and no audio system runs for the recording and
    // microphone commands, and no playback for the playback commands (the
    // seeded audio file is no real WAV).
    {"start_recording", {{"targetApp", "Zoom"}}, Answers::Refusal},
    {"stop_recording", json::object(), Answers::Refusal},
    {"toggle_recording", json::object(), Answers::Refusal},
    {"get_capture_state", json::object(), Answers::Refusal},
    {"confirm_auto_stop_now", json::object(), Answers::Refusal},
    {"cancel_auto_stop", json::object(), Answers::Refusal},
    {"vad_arm", json::object(), Answers::Refusal},
    {"vad_stop", json::object(), Answers::Refusal},
    {"vad_get_state", json::object(), Answers::Refusal},
    {"vad_cancel_re_arm", json::object(), Answers::Refusal},
    {"vad_cancel_countdown", json::object(), Answers::Refusal},
    {"list_audio_devices", json::object(), Answers::Refusal},
    {"get_mic_status", json::object(), Answers::Refusal},
    {"playback_start", {{"path", "/nowhere/m1.wav"}}, Answers::Refusal},
    {"playback_stop", json::object(), Answers::Refusal},
    {"playback_toggle", json::object(), Answers::Refusal},
    {"playback_seek", {{"offsetSec", -10}}, Answers::Refusal},
    {"playback_set_speed", {{"speed", 1.5}}, Answers::Refusal},
    {"playback_position", json::object(), Answers::Refusal},
    {"playback_duration", {{"path", "/nowhere/m1.wav"}}, Answers::Refusal},
});

}  // namespace
}  // namespace quil::audio::command_cases
