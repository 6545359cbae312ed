// The two-way translation manager end to end in process: the fake audio
// system's microphone, the fake system audio, a real ring, the loopback
// service and the secret store.
#include "translation/manager.hpp"

#include <gtest/gtest.h>

#include "pal/fake_audio.hpp"
#include "pal/fake_secret_store.hpp"
#include "pal/fakes.hpp"
#include "support/eventually.hpp"
#include "support/openai_rt_fake.hpp"
#include "support/recorded_events.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/uuid.hpp"

namespace quil::translation {
namespace {

using quil::testing::eventually;
using quil::testing::OpenAiRtFake;
using quil::testing::WsFakeServer;

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", dir_.path().string());
    for (const char* name : {"OPENAI", "OPENAI_API_KEY"}) env_.unset(name);
    audio_->set_default_input(pal::InputDevice{"mic", "Test microphone", {24'000, 1, pal::SampleFormat::I16}});
  }
  ManagerServices services() {
    ManagerServices s;
    s.audio = audio_;
    s.playback = [this](uint32_t) -> std::unique_ptr<pal::AudioPlayback> {
      auto p = std::make_unique<pal::FakeAudioPlayback>();
      playback_ = p.get();
      return p;
    };
    s.system_audio = [this]() -> std::unique_ptr<pal::SystemAudioCapture> {
      auto c = std::make_unique<pal::FakeSystemAudio>();
      system_ = c.get();
      return c;
    };
    s.lease.ring_path = [this]() -> std::expected<std::string, std::string> { return mic_ring_; };
    s.speaker_ring_path = speaker_ring_;
    s.realtime.ws_url = fake_.url();
    s.realtime.sleep = [](std::chrono::milliseconds, CancelFlag&) { return false; };
    return s;
  }
  audio::VirtualMicServices daemon_services() {
    audio::VirtualMicServices s;
    s.audio = audio_.get();
    s.ring_path = [this]() -> std::expected<std::string, std::string> { return mic_ring_; };
    return s;
  }
  security::KeyManager keys() const { return security::KeyManager(store_, cache_); }
  StartRequest request(ListenerSource source) { return {"user-1", "ja", "en", source, std::nullopt}; }
  bool daemon_running() { return (*mic_state_.lock())->is_running(); }

  quil::testing::ScopedEnv env_;
  quil::testing::TempDir dir_;
  std::string mic_ring_ = (dir_.path() / "quil-audio.ipc").string();
  std::string speaker_ring_ = (dir_.path() / "quil-speaker.ipc").string();
  std::shared_ptr<pal::FakeAudioSystem> audio_ = std::make_shared<pal::FakeAudioSystem>();
  std::shared_ptr<pal::FakeSecretStore> store_ = std::make_shared<pal::FakeSecretStore>();
  std::shared_ptr<security::SecretCache> cache_ = std::make_shared<security::SecretCache>();
  security::KeyManagerState keys_{keys()};
  audio::VirtualMicState mic_state_{daemon_services()};
  OpenAiRtFake fake_;
  pal::FakeAudioPlayback* playback_ = nullptr;
  pal::FakeSystemAudio* system_ = nullptr;
};

TEST_F(ManagerTest, WithoutAKeyNothingIsTouched) {
  BidirectionalManager manager(services());
  ASSERT_TRUE((*mic_state_.lock())->start());
  auto started = manager.start(request(ListenerSource::System), keys_, mic_state_);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "openai api key missing — set via keychain command");
  EXPECT_TRUE(daemon_running());
  EXPECT_EQ(playback_, nullptr);
  EXPECT_EQ(manager.stop(mic_state_).error(), "no active session");
  (*mic_state_.lock())->stop();
}

// One whole run with the counterpart on the virtual speaker: the user's
// voice reaches the service, the service's speech reaches the virtual
// microphone, and stop gives the microphone back to the daemon.
TEST_F(ManagerTest, ARunCarriesTheUsersVoiceBothWaysAndStopRestoresTheDaemon) {
  ASSERT_TRUE(keys().set_key("openai", "sk-test"));
  ASSERT_TRUE((*mic_state_.lock())->start());
  BidirectionalManager manager(services());
  auto id = manager.start(request(ListenerSource::QuilSpeaker), keys_, mic_state_);
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_TRUE(util::is_uuid(*id));
  EXPECT_FALSE(daemon_running());
  EXPECT_EQ(manager.status().session_id, *id);
  EXPECT_EQ(manager.start(request(ListenerSource::System), keys_, mic_state_).error(), "session already active");
  EXPECT_EQ(manager.status().session_id, *id);

  auto reader = ipc::RingBuffer::open_persistent(mic_ring_);
  ASSERT_TRUE(reader.has_value());
  ASSERT_TRUE(eventually([&] { return audio_->input_started(); }));
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(audio_->deliver_i16(std::vector<int16_t>(1'024, 1'000)));
  // The speaker session is the one translating into the counterpart's language.
  size_t speaker = 0;
  ASSERT_TRUE(fake_.server().wait([&](const WsFakeServer& s) {
    for (speaker = 0; speaker < s.connections(); ++speaker) {
      auto update = fake_.session_update(speaker);
      if (update && update->find(R"("language":"en")") != std::string::npos) return !fake_.audio_messages(speaker).empty();
    }
    return false;
  }));
  EXPECT_EQ(fake_.audio_messages(speaker).front().size(), 2'400u);
  EXPECT_EQ(fake_.server().upgrade(speaker).header("OpenAI-Safety-Identifier"), hash_user_id("user-1"));
  ASSERT_TRUE(eventually([&] { return (*reader)->pending() > 0; }));

  auto summary = manager.stop(mic_state_);
  ASSERT_TRUE(summary.has_value());
  EXPECT_TRUE(util::is_uuid(summary->speaker));
  EXPECT_TRUE(util::is_uuid(summary->listener));
  EXPECT_FALSE(manager.status().active);
  EXPECT_TRUE(daemon_running());
  EXPECT_EQ(manager.stop(mic_state_).error(), "no active session");
  (*mic_state_.lock())->stop();
}

// The counterpart taken from the system's sound: its translation is played.
TEST_F(ManagerTest, SystemAudioIsTranslatedAndPlayed) {
  ASSERT_TRUE(keys().set_key("openai_api_key", "sk-test"));
  BidirectionalManager manager(services());
  ASSERT_TRUE(manager.start(request(ListenerSource::System), keys_, mic_state_).has_value());
  ASSERT_NE(system_, nullptr);
  ASSERT_TRUE(system_->push(pal::AudioChunk{std::vector<int16_t>(2'400, 500), 0, 24'000}));
  ASSERT_TRUE(eventually([&] { return !playback_->written().empty(); }));
  EXPECT_EQ(playback_->written().front(), quil::testing::fake_tone(fake_.tone_hz(), 2'400, 0));
  ASSERT_TRUE(manager.stop(mic_state_).has_value());
}

// While a run is active the pages hear both sides' text as the service
// sends it, each piece labelled with its direction; nothing after stop.
TEST_F(ManagerTest, BothDirectionsTextReachesThePagesWhileARunIsActive) {
  ASSERT_TRUE(keys().set_key("openai", "sk-test"));
  BidirectionalManager manager(services());
  quil::testing::RecordedEvents events;
  ASSERT_TRUE(manager.start(request(ListenerSource::System), keys_, mic_state_, &events).has_value());
  ASSERT_TRUE(eventually([&] { return audio_->input_started(); }));
  ASSERT_NE(system_, nullptr);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(audio_->deliver_i16(std::vector<int16_t>(1'024, 1'000)));
  ASSERT_TRUE(system_->push(pal::AudioChunk{std::vector<int16_t>(2'400, 500), 0, 24'000}));
  const std::vector<std::string> expected = {
      R"(translation://source {"direction":"speaker","text":"hello"})",
      R"(translation://target {"direction":"speaker","text":"こんにちは"})",
      R"(translation://source {"direction":"listener","text":"hello"})",
      R"(translation://target {"direction":"listener","text":"こんにちは"})",
  };
  auto has = [&](const std::string& line) { return std::ranges::count(events.events(), line) > 0; };
  ASSERT_TRUE(eventually([&] { return std::ranges::all_of(expected, has); })) << ::testing::PrintToString(events.events());
  for (const auto& line : events.events()) EXPECT_TRUE(std::ranges::count(expected, line) == 1) << line;
  ASSERT_TRUE(manager.stop(mic_state_).has_value());
  const size_t at_stop = events.events().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(events.events().size(), at_stop);
}

TEST(ListenerSourceArgument, AcceptsTheTwoNamesAsTextOrAOneKeyObject) {
  const std::vector<std::pair<nlohmann::json, std::optional<ListenerSource>>> cases = {
      {"system", ListenerSource::System},
      {"quil_speaker", ListenerSource::QuilSpeaker},
      {nlohmann::json{{"quil_speaker", nullptr}}, ListenerSource::QuilSpeaker},
      {"System", std::nullopt},
      {nlohmann::json{{"system", 1}}, std::nullopt},
      {5, std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    auto parsed = parse_listener_source(value);
    EXPECT_EQ(parsed.has_value() ? std::optional(*parsed) : std::nullopt, expected) << value.dump();
  }
}

TEST(SafetyIdentifier, IsTheHexSha256OfTheUserId) {
  EXPECT_EQ(hash_user_id(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hash_user_id("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace quil::translation
