// Voice typing's status queries, the tray's start request and the
// connection test, called as the pages call them.
#include "type_mode/settings_commands.hpp"

#include "type_mode/commands.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "command/command.hpp"
#include "hotkeys/hotkeys.hpp"
#include "shell/core.hpp"
#include "support/log_capture.hpp"
#include "support/net.hpp"
#include "support/scoped_env.hpp"
#include "type_mode/network_latency.hpp"
#include "type_mode/settings.hpp"

namespace quil::type_mode {
namespace {

class TypeModeStatusCommands : public ::testing::Test {
 protected:
  void SetUp() override { register_commands(table_); }
  Reply call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    const Command* command = table_.find(name);
    if (command == nullptr) return std::unexpected("no command " + std::string(name));
    CallContext context(app_, name, args);
    return command->handler(context);
  }
  nlohmann::json value(std::string_view name) {
    auto reply = call(name);
    EXPECT_TRUE(reply) << name << ": " << reply.error();
    return reply ? nlohmann::json::parse(reply->dump()) : nlohmann::json();
  }

  shell::App app_;
  CommandTable table_;
};

TEST_F(TypeModeStatusCommands, FollowTheHotkeysAndTheSession) {
  EXPECT_EQ(value("is_type_mode_active"), false) << "no hotkeys yet";
  EXPECT_EQ(value("type_mode_status"), false) << "no session yet";

  hotkeys::HotkeyServices services;
  services.spawn = [](std::function<void()>) {};
  auto& keys = app_.manage_new<hotkeys::Hotkeys>(std::move(services));
  const pal::KeyChord type_mode{pal::kKeyControl | pal::kKeyShift, 'l'};
  const pal::KeyChord voice_ask{pal::kKeyControl | pal::kKeyShift, 'a'};
  keys.on_shortcut(type_mode, true);
  EXPECT_EQ(value("is_type_mode_active"), true);
  keys.on_shortcut(type_mode, false);
  EXPECT_EQ(value("is_type_mode_active"), false);
  keys.on_shortcut(voice_ask, true);
  EXPECT_EQ(value("is_voice_ask_active"), true);
  keys.on_shortcut(voice_ask, false);
  EXPECT_EQ(value("is_voice_ask_active"), false);
  voice_typing_settings().voice_ask_active.store(true);  // started by its command
  EXPECT_EQ(value("is_voice_ask_active"), true);
  voice_typing_settings().voice_ask_active.store(false);

  // nullopt: a start or stop holds the session lock.
  std::optional<bool> session = true;
  app_.manage_new<TypeModeStatusSource>(TypeModeStatusSource{[&] { return session; }});
  EXPECT_EQ(value("type_mode_status"), true);
  session = std::nullopt;
  EXPECT_EQ(value("type_mode_status"), false);
  session = false;
  EXPECT_EQ(value("type_mode_status"), false);
}

TEST_F(TypeModeStatusCommands, SwitchSettersLogTheirNewValue) {
  struct Case {
    const char* setter;
    bool enabled;
    const char* line;
  } cases[] = {
      {"set_markdown_enabled", true, "info markdown output: enabled"},
      {"set_markdown_enabled", false, "info markdown output: disabled"},
      {"set_screen_context", true, "info screen context set to true"},
      {"set_type_mode_polish", false, "info type-mode polish mode set to false"},
  };
  for (const auto& c : cases) {
    quil::testing::LogCapture logs("quil::type_mode");
    ASSERT_TRUE(call(c.setter, {{"enabled", c.enabled}})) << c.setter;
    EXPECT_TRUE(logs.has(c.line)) << logs.text();
  }
  ASSERT_TRUE(call("set_type_mode_polish", {{"enabled", true}}));
  ASSERT_TRUE(call("set_screen_context", {{"enabled", false}}));
}

TEST_F(TypeModeStatusCommands, TheTrayAsksEveryPageToStartVoiceTyping) {
  std::vector<std::string> seen;
  app_.add_page_sink([&](const std::string& target, const std::string& event, const std::string& payload) {
    seen.push_back(target + "|" + event + "|" + payload);
  });
  EXPECT_EQ(value("start_voice_typing"), nullptr);
  EXPECT_EQ(seen, std::vector<std::string>{"|type-mode://started|\"tray\""});
}

TEST(NetworkLatencyTarget, IsTheHostAndPortOfTheStreamingAddress) {
  struct Case {
    const char* url;
    std::optional<LatencyTarget> target;
  } cases[] = {
      {"wss://api.elevenlabs.io", LatencyTarget{"api.elevenlabs.io", "443"}},
      {"wss://stt.example.com:8443/v1/realtime?x=1", LatencyTarget{"stt.example.com", "8443"}},
      {"ws://127.0.0.1:9000", LatencyTarget{"127.0.0.1", "9000"}},
      {"ws://[::1]:9001/path", LatencyTarget{"::1", "9001"}},
      {"ws://localhost", LatencyTarget{"localhost", "80"}},
      {"https://api.elevenlabs.io", std::nullopt},
      {"wss://:443", std::nullopt},
      {"wss://host:44x3", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = latency_target_of(c.url);
    if (c.target) {
      ASSERT_TRUE(got) << c.url;
      EXPECT_EQ(*got, *c.target) << c.url;
    } else {
      EXPECT_EQ(got, std::unexpected(std::string("invalid WebSocket URL"))) << c.url;
    }
  }
  quil::testing::ScopedEnv env;
  env.unset("QUIL_ELEVENLABS_WS_URL");
  EXPECT_EQ(dictation_stream_target(), (LatencyTarget{"api.elevenlabs.io", "443"}));
}

// A loopback listener stands in for the realtime service: its backlog
// takes the connections without an accept.
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackListener() { ::close(fd_); }
  int port() const { return port_; }
  int accepted() {
    int n = 0;
    for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0; ++n) ::close(c);
    return n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(TypeModeStatusCommands, LatencyIsMeasuredAgainstTheHostDictationStreamsTo) {
  LoopbackListener service;
  quil::testing::ScopedEnv env;
  env.set("QUIL_ELEVENLABS_WS_URL", "ws://127.0.0.1:" + std::to_string(service.port()));
  auto samples = value("test_network_latency");
  ASSERT_EQ(samples.size(), 5u) << samples;
  for (const auto& ms : samples) {
    EXPECT_GE(ms.get<double>(), 0.0);
    EXPECT_LT(ms.get<double>(), 5'000.0);
  }
  EXPECT_EQ(service.accepted(), 5);
}

TEST(NetworkLatency, EachFailedAttemptIsMinusOneWithAWarning) {
  quil::testing::LogCapture logs("quil::type_mode");
  int pauses = 0;
  auto pause = [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, kLatencyPause);
    ++pauses;
  };
  const LatencyTarget refused{"127.0.0.1", std::to_string(quil::testing::closed_port())};
  EXPECT_EQ(measure_connect_latency(refused, pause), std::vector<double>(5, -1.0));
  EXPECT_EQ(pauses, 5) << "a pause after every attempt, the last one too";
  auto lines = logs.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "warning network latency test connection failed: Connection refused"), 5)
      << logs.text();

  const LatencyTarget unknown{"no-such-host.invalid", "443"};
  EXPECT_EQ(measure_connect_latency(unknown, pause), std::vector<double>(5, -1.0));
  EXPECT_TRUE(logs.contains("network latency test connection failed: could not resolve to any address"));
}

}  // namespace
}  // namespace quil::type_mode
