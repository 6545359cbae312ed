// The subtitle mode against a loopback realtime recogniser, the fake
// audio system's microphone and the secret store.
#include "rt_translate/subtitles.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "asr/mic_lock.hpp"
#include "command/command.hpp"
#include "support/pal/fake_audio.hpp"
#include "support/pal/fake_secret_store.hpp"
#include "rt_translate/commands.hpp"
#include "shell/core.hpp"
#include "support/eventually.hpp"
#include "support/recorded_events.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_fake.hpp"

namespace quil::rt_translate {
namespace {

using namespace std::chrono_literals;
using quil::testing::eventually;
using quil::testing::WsFakeFrame;
using quil::testing::WsFakeHandshake;
using quil::testing::WsFakeServer;
using quil::testing::WsFakeSession;

class SubtitlesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", dir_.path().string());
    env_.set("SONIOX_API_KEY", "soniox-test");
    env_.unset("QUIL_RT_TRANSLATE_DUMP");
    audio_->set_default_input(pal::InputDevice{"mic", "Test microphone", {48'000, 1, pal::SampleFormat::F32}});
  }
  SubtitleServices services(const WsFakeServer& fake, std::optional<std::string> dump = std::nullopt) {
    SubtitleServices s;
    s.audio = audio_;
    s.soniox.ws_url = fake.url();
    s.soniox.sleep = [](std::chrono::milliseconds) {};
    s.dump_folder = std::move(dump);
    return s;
  }
  security::KeyManager keys() const { return security::KeyManager(store_, cache_); }

  quil::testing::ScopedEnv env_;
  quil::testing::TempDir dir_;
  std::shared_ptr<pal::FakeAudioSystem> audio_ = std::make_shared<pal::FakeAudioSystem>();
  std::shared_ptr<pal::FakeSecretStore> store_ = std::make_shared<pal::FakeSecretStore>();
  std::shared_ptr<security::SecretCache> cache_ = std::make_shared<security::SecretCache>();
  quil::testing::RecordedEvents events_;
};

// Source text is shown as it comes, a translation only once it is final.
TEST_F(SubtitlesTest, SendsTheMicrophoneAndShowsSourceTextAndFinishedTranslations) {
  WsFakeServer fake([](WsFakeSession& s) {
    (void)s.read();  // the configuration
    (void)s.read_until([](const WsFakeFrame& f) { return !f.text && !f.data.empty(); });
    s.send_text(R"({"tokens":[{"text":"おは","is_final":false}]})");
    s.send_text(R"({"tokens":[{"text":"おはよう","is_final":true}]})");
    s.send_text(R"({"tokens":[{"text":"Good","is_final":false,"translation":true}]})");
    s.send_text(R"({"tokens":[{"text":"Good morning","is_final":true,"translation":true}]})");
  });
  RtTranslateState state(services(fake, dir_.path().string()));
  ASSERT_TRUE(state.start("ja", "en", keys(), events_).has_value());
  EXPECT_EQ(state.start("ja", "en", keys(), events_).error().text(), "rt-translate is already running");
  ASSERT_TRUE(eventually([&] { return audio_->input_started(); }));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(audio_->deliver_f32(std::vector<float>(4'800, 0.05f)));
  ASSERT_TRUE(eventually([&] { return events_.events().size() >= 3; }));
  state.stop();
  EXPECT_EQ(events_.events(), (std::vector<std::string>{R"(rt-translate://source "おは")", R"(rt-translate://source "おはよう")",
                                                        R"(rt-translate://target "Good morning")"}));
  EXPECT_FALSE(state.running());
  EXPECT_TRUE(asr::acquire_mic_streaming_lock().has_value());  // stop gave the microphone back
  // The debug copy: a private file of 16 kHz samples (x4 gain), 44 bytes of header first.
  const auto wav = dir_.path() / "rt-translate-sent.wav";
  struct stat st {};
  ASSERT_EQ(::stat(wav.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_GT(st.st_size, 44 + 2 * 16'000);
}

// A service that refuses, or never answers, fails the start within the
// connect time-out, says so to the pages and leaves nothing: no session,
// the microphone free for voice typing.
TEST_F(SubtitlesTest, AnUnreachableServiceFailsTheStartAndFreesTheMicrophone) {
  WsFakeServer refusing({}, [](size_t) { return WsFakeHandshake::Refuse401; });
  WsFakeServer hanging({}, [](size_t) { return WsFakeHandshake::Hang; });
  const std::string unreached = "rt-translate: failed to connect: the service could not be reached";
  const std::vector<std::pair<const WsFakeServer*, std::string>> cases = {
      {&refusing, unreached},
      {&hanging, "rt-translate: failed to connect: no answer within 1500 ms"},
  };
  for (const auto& [server, text] : cases) {
    SCOPED_TRACE(text);
    quil::testing::RecordedEvents events;
    auto s = services(*server);
    s.connect_timeout = 1'500ms;
    RtTranslateState state(std::move(s));
    const auto began = std::chrono::steady_clock::now();
    auto started = state.start("ja", "en", keys(), events);
    ASSERT_FALSE(started.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
    EXPECT_EQ(started.error().text(), text);
    EXPECT_EQ(events.events(), std::vector<std::string>{"rt-translate://error " + nlohmann::json(text).dump()});
    EXPECT_FALSE(state.running());
    EXPECT_TRUE(asr::acquire_mic_streaming_lock().has_value());
  }
}

// The service goes away mid-session: the page hears it, the session is
// gone and voice typing may take the microphone again.
TEST_F(SubtitlesTest, AConnectionThatEndsRemovesTheSessionAndSaysSo) {
  WsFakeServer fake([](WsFakeSession& s) {
    (void)s.read();
    std::this_thread::sleep_for(200ms);  // the session was taken, then ends
    s.close(1011, "gone");
  });
  RtTranslateState state(services(fake));
  ASSERT_TRUE(state.start("ja", "en", keys(), events_).has_value());
  ASSERT_TRUE(eventually([&] { return !state.running(); }, 10s));
  EXPECT_EQ(events_.events(), (std::vector<std::string>{R"(rt-translate://error "rt-translate: the connection to the service ended")"}));
  EXPECT_TRUE(asr::acquire_mic_streaming_lock().has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "rt-translate-sent.wav"));  // no debug copy unless asked
}

TEST_F(SubtitlesTest, VoiceTypingHoldingTheMicrophoneRefusesTheStart) {
  WsFakeServer fake;
  auto held = asr::acquire_mic_streaming_lock();
  ASSERT_TRUE(held.has_value());
  RtTranslateState state(services(fake));
  EXPECT_EQ(state.start("ja", "en", keys(), events_).error().text(), asr::kMicLockBusy);
}

// The commands as the pages call them: the text and the errors reach every
// page through the application's events, and the status follows the session.
class SubtitleCommands : public SubtitlesTest {
 protected:
  void start_app(const WsFakeServer& fake) {
    register_commands(table_);
    app_.manage_new<RtTranslateState>(services(fake));
    app_.manage_new<security::KeyManagerState>(keys());
    for (const char* event : {"rt-translate://source", "rt-translate://target", "rt-translate://error"}) {
      app_.listen(event, [this, event](const nlohmann::json& payload) { heard_.emit(event, payload); });
    }
  }
  Reply call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    const Command* command = table_.find(name);
    if (command == nullptr) return std::unexpected("no command " + std::string(name));
    CallContext context(app_, name, args);
    return command->handler(context);
  }
  nlohmann::json status() {
    auto answer = call("rt_translate_status");
    EXPECT_TRUE(answer.has_value()) << answer.error();
    return answer ? nlohmann::json::parse(answer->dump()) : nlohmann::json();
  }
  bool active() { return status().at("active").get<bool>(); }
  nlohmann::json languages() const { return {{"source", "ja"}, {"target", "en"}}; }
  const nlohmann::json idle = {{"active", false}, {"source", nullptr}, {"target", nullptr}};

  shell::App app_;
  CommandTable table_;
  quil::testing::RecordedEvents heard_;
};

TEST_F(SubtitleCommands, StartShowsTheTextAndStatusFollowsUntilStop) {
  WsFakeServer fake([](WsFakeSession& s) {
    (void)s.read();
    (void)s.read_until([](const WsFakeFrame& f) { return !f.text && !f.data.empty(); });
    s.send_text(R"({"tokens":[{"text":"こんにちは","is_final":true},{"text":"Hello","is_final":true,"translation":true}]})");
    // The audio's end (an empty message) is answered with the end.
    (void)s.read_until([](const WsFakeFrame& f) { return f.close || (!f.text && f.data.empty()); });
    s.close(1000, "done");
  });
  start_app(fake);
  EXPECT_EQ(status(), idle);
  auto started = call("rt_translate_start", languages());
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_TRUE(started->is_null());
  // What a page opened now shows: running, with the languages chosen.
  EXPECT_EQ(status(), (nlohmann::json{{"active", true}, {"source", "ja"}, {"target", "en"}}));
  ASSERT_TRUE(eventually([&] { return audio_->input_started(); }));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(audio_->deliver_f32(std::vector<float>(4'800, 0.05f)));
  ASSERT_TRUE(eventually([&] { return heard_.events().size() >= 2; }));
  EXPECT_EQ(heard_.events(), (std::vector<std::string>{R"(rt-translate://source "こんにちは")",
                                                       R"(rt-translate://target "Hello")"}));
  auto stopped = call("rt_translate_stop");
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(stopped->is_null());
  EXPECT_EQ(status(), idle);
}

TEST_F(SubtitleCommands, AServiceThatEndsTheSessionLeavesTheStatusIdleAndSaysWhy) {
  WsFakeServer fake([](WsFakeSession& s) {
    (void)s.read();
    std::this_thread::sleep_for(200ms);
    s.close(1011, "gone");
  });
  start_app(fake);
  ASSERT_TRUE(call("rt_translate_start", languages()).has_value());
  ASSERT_TRUE(eventually([&] { return !heard_.events().empty(); }, 10s));
  EXPECT_EQ(heard_.events(),
            (std::vector<std::string>{R"(rt-translate://error "rt-translate: the connection to the service ended")"}));
  EXPECT_FALSE(active());
}

TEST_F(SubtitleCommands, AFailedStartAnswersItsTextAndLeavesNothingRunning) {
  env_.unset("SONIOX_API_KEY");
  WsFakeServer fake;
  start_app(fake);
  auto started = call("rt_translate_start", languages());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().text(), "SONIOX_API_KEY not set");
  EXPECT_FALSE(active());
}

TEST(SubtitleDumpFolder, IsAPrivateFolderOfThisUser) {
  quil::testing::TempDir runtime;
  quil::testing::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", runtime.path().string());
  auto folder = private_dump_folder();
  ASSERT_TRUE(folder.has_value()) << folder.error();
  struct stat st {};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(folder->c_str(), 0777);  // someone opened it up: refused
  EXPECT_FALSE(private_dump_folder().has_value());
}

}  // namespace
}  // namespace quil::rt_translate
