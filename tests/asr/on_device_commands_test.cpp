// On-device recognition is not built in: its commands refuse in words of
// their own, after reading their arguments as the contract asks.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "asr/commands.hpp"
#include "shell/core.hpp"
#include "support/app_call.hpp"

namespace quil::asr {
namespace {

using nlohmann::json;

shell::Reply on_device_call(shell::App& app, std::string_view cmd, json args) {
  return quil::testing::call_and_wait(app, cmd, std::move(args));
}

TEST(OnDeviceCommands, RefuseWithTheirOwnTextsAfterReadingTheirArguments) {
  shell::App app;
  register_commands(app.commands());
  auto missing = on_device_call(app, "asr_transcribe", {{"audio", {1}}});
  EXPECT_EQ(missing.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(missing.error().text(),
            "invalid args `sampleRate` for command `asr_transcribe`: command asr_transcribe missing required key sampleRate");
  // Work this build leaves out: the page says it is not in this version.
  for (auto [cmd, args] : {std::pair{"asr_transcribe", json{{"audio", {1, -1}}, {"sampleRate", 16000}}},
                           std::pair{"asr_download_model", json::object()}}) {
    const auto refused = on_device_call(app, cmd, args);
    ASSERT_FALSE(refused) << cmd;
    EXPECT_EQ(refused.error().text(), "Whisper feature not enabled in this build") << cmd;
    EXPECT_EQ(refused.error().kind, ErrorKind::UnknownCommand) << cmd;
  }
}

}  // namespace
}  // namespace quil::asr
