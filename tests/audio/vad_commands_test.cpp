// The audio module's page commands through the application's dispatcher:
// the voice-activity commands drive the one orchestrator the application
// holds, and the recording toggle says what it lacks.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/commands.hpp"
#include "audio/vad_orchestrator.hpp"
#include "shell/core.hpp"
#include "support/app_call.hpp"
#include "support/broken_lock.hpp"

namespace quil::audio {
namespace {

using nlohmann::json;

class AudioCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { register_commands(app_.commands()); }
  shell::Reply call(std::string_view cmd, json args = json::object()) {
    return quil::testing::call_and_wait(app_, cmd, std::move(args));
  }

  shell::App app_;
};

TEST_F(AudioCommandsTest, VoiceActivityCommandsDriveTheOneOrchestrator) {
  auto& orchestrator = app_.manage_new<VadOrchestratorState>(60, EventChannel::Sender{});
  struct Step {
    const char* command;
    json answer;
  };
  for (const auto& [command, answer] : std::vector<Step>{{"vad_get_state", "Idle"},
                                                         {"vad_cancel_countdown", nullptr},  // nothing counts down
                                                         {"vad_arm", nullptr},
                                                         {"vad_get_state", "Armed"},
                                                         {"vad_stop", nullptr},
                                                         {"vad_get_state", "ReArmed"},
                                                         {"vad_cancel_re_arm", nullptr},
                                                         {"vad_get_state", "Idle"}}) {
    auto reply = call(command);
    ASSERT_TRUE(reply.has_value()) << command << ": " << reply.error();
    EXPECT_EQ(*reply, answer) << command;
  }
  quil::testing::break_lock(orchestrator);
  for (const char* command : {"vad_arm", "vad_stop", "vad_get_state", "vad_cancel_re_arm", "vad_cancel_countdown"}) {
    EXPECT_EQ(call(command).error().text(), std::string(command) + " lock error: poisoned lock: another task failed inside");
  }
}

TEST_F(AudioCommandsTest, TheRecordingToggleSaysWhichStateIsMissing) {
  EXPECT_EQ(call("toggle_recording").error().text(), "CaptureManagerState not managed");
}

}  // namespace
}  // namespace quil::audio
