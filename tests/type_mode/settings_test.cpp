#include "type_mode/settings.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::type_mode {
namespace {

TEST(VoiceTypingSettings, StartFromTheirInitialValues) {
  VoiceTypingSettings s;
  EXPECT_EQ(s.get_asr_mode(), "auto");
  EXPECT_EQ(s.get_type_mode_style(), "HoldToTalk");
  EXPECT_EQ(s.get_voice_typing_mode(), "balance");
  EXPECT_EQ(s.get_output_style(), "natural");
  EXPECT_EQ(s.get_voice_output_language(), "off");
  EXPECT_EQ(s.get_asr_language(), "ja");
  EXPECT_EQ(s.whisper_gain(), 1.0f);
  EXPECT_TRUE(s.polish_enabled);
  EXPECT_FALSE(s.markdown_enabled || s.screen_context_enabled || s.voice_ask_active);
  EXPECT_EQ(s.translate_rule_fragment(), "");
}

TEST(VoiceTypingSettings, StrictSettersRefuseUnknownValuesAndKeepTheOldOne) {
  VoiceTypingSettings s;
  quil::testing::LogCapture logs("quil::type_mode");
  EXPECT_EQ(s.set_asr_mode("Cloud").error(), "unknown ASR mode: Cloud");
  EXPECT_EQ(s.get_asr_mode(), "auto");
  ASSERT_TRUE(s.set_asr_mode("cloud"));
  EXPECT_EQ(s.get_asr_mode(), "cloud");
  EXPECT_TRUE(logs.has("info ASR mode set to: cloud"));

  EXPECT_EQ(s.set_type_mode_style("handsfree").error(), "unknown style: handsfree");
  ASSERT_TRUE(s.set_type_mode_style("HandsFree"));
  EXPECT_EQ(s.get_type_mode_style(), "HandsFree");
  EXPECT_TRUE(s.hands_free());

  EXPECT_EQ(s.set_voice_typing_mode("fast").error(), "unknown voice typing mode: fast");
  ASSERT_TRUE(s.set_voice_typing_mode("quality"));
  EXPECT_EQ(s.get_voice_typing_mode(), "quality");
}

TEST(VoiceTypingSettings, LenientSettersNormaliseWhatTheyAreGiven) {
  VoiceTypingSettings s;
  struct Case {
    const char* given;
    const char* stored;
  } styles[] = {{"keigo", "keigo"}, {"formal_keigo", "formal_keigo"}, {"polite", "natural"}, {"Keigo", "natural"}};
  for (const auto& c : styles) {
    s.set_output_style(c.given);
    EXPECT_EQ(s.get_output_style(), c.stored) << c.given;
  }
  s.set_voice_output_language("  en \n");
  EXPECT_EQ(s.get_voice_output_language(), "en");
  EXPECT_NE(s.translate_rule_fragment().find("en のネイティブスピーカー"), std::string::npos);
  s.set_voice_output_language(" \u3000 ");
  EXPECT_EQ(s.get_voice_output_language(), "off");
  s.set_asr_language("en-US");
  EXPECT_EQ(s.get_asr_language(), "en-US");
  s.set_whisper_mode(true);
  EXPECT_EQ(s.whisper_gain(), 4.0f);
  EXPECT_TRUE(s.whisper_mode());
}

// A listening loopback socket; its port.
int settings_listen(int& fd) {
  fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) return 0;
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

TEST(VoiceTypingSettings, EngineResolutionProbesTheNetworkOnlyInAutoMode) {
  // A loopback listener stands for the internet; a port nobody listens on for none.
  int online_fd = -1, closed_fd = -1;
  const ReachabilityProbe online{"127.0.0.1", std::to_string(settings_listen(online_fd)), std::chrono::milliseconds(2000)};
  const ReachabilityProbe offline{"127.0.0.1", std::to_string(settings_listen(closed_fd)), std::chrono::milliseconds(2000)};
  close(closed_fd);

  VoiceTypingSettings s;
  quil::testing::LogCapture logs("quil::type_mode");
  EXPECT_EQ(s.resolve_asr_engine(online), AsrMode::Scribe);
  EXPECT_TRUE(logs.has("info auto ASR: internet available, using Scribe v2"));
  EXPECT_EQ(s.resolve_asr_engine(offline), AsrMode::Ondevice);
  EXPECT_TRUE(logs.has("info auto ASR: no internet, using on-device (Kotoba-Whisper)"));
  EXPECT_EQ(s.resolve_asr_engine({"no-such-host.invalid", "443", std::chrono::milliseconds(2000)}), AsrMode::Ondevice);

  ASSERT_TRUE(s.set_asr_mode("cloud"));
  EXPECT_EQ(s.resolve_asr_engine(offline), AsrMode::Scribe) << "no probe outside auto";
  ASSERT_TRUE(s.set_asr_mode("ondevice"));
  EXPECT_EQ(s.resolve_asr_engine(online), AsrMode::Ondevice);
  close(online_fd);
}

TEST(NoiseCancellingSwitch, IsStoredAsThePreferenceAndChangedEvenWhenTheStoreIsBroken) {
  quil::testing::TempDir dir;
  db::DbState state(quil::testing::open_store(dir.path()));
  ASSERT_TRUE(set_nc_enabled(false, state));
  EXPECT_FALSE(get_nc_enabled());
  EXPECT_EQ(quil::testing::scalar(**state.lock(), "SELECT value FROM preferences WHERE key = 'noise_cancellation'"),
            "false");
  ASSERT_TRUE(set_nc_enabled(true, state));
  EXPECT_EQ(quil::testing::scalar(**state.lock(), "SELECT value FROM preferences WHERE key = 'noise_cancellation'"),
            "true");
  try {
    auto held = state.lock();
    throw std::runtime_error("fail while holding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(set_nc_enabled(false, state).error(),
            (CommandError{ErrorKind::Storage, "nc pref lock: poisoned lock: another task failed inside"}));
  EXPECT_FALSE(get_nc_enabled());
  (void)set_nc_enabled(true, state);
}

}  // namespace
}  // namespace quil::type_mode
