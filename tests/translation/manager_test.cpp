// The two-way translation manager end to end in process: the fake audio
// system's microphone, the fake system audio, a real ring, the loopback
// service and the secret store.
#include "translation/manager.hpp"

#include <fcntl.h>

#include <future>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "support/pal/fake_audio.hpp"
#include "support/pal/fake_secret_store.hpp"
#include "support/pal/fakes.hpp"
#include "support/eventually.hpp"
#include "support/net.hpp"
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
    daemon_audio_->set_default_input(pal::InputDevice{"mic", "Test microphone", {24'000, 1, pal::SampleFormat::I16}});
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
    s.audio = daemon_audio_.get();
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
  // The translation's microphone, and the virtual-microphone daemon's apart:
  // the daemon reopens its input on its own thread whenever a run gives the
  // microphone back, so on one shared fake "the translation opened the
  // microphone" would depend on how far that thread had come.
  std::shared_ptr<pal::FakeAudioSystem> audio_ = std::make_shared<pal::FakeAudioSystem>();
  std::shared_ptr<pal::FakeAudioSystem> daemon_audio_ = std::make_shared<pal::FakeAudioSystem>();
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
  EXPECT_EQ(started.error().text(), "openai api key missing — set via keychain command");
  EXPECT_TRUE(daemon_running());
  EXPECT_EQ(playback_, nullptr);
  EXPECT_EQ(manager.stop(mic_state_).error().text(), "no active session");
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
  EXPECT_EQ(manager.start(request(ListenerSource::System), keys_, mic_state_).error().text(), "session already active");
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
  EXPECT_EQ(manager.stop(mic_state_).error().text(), "no active session");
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

// A loopback port that never completes a connection: it listens, but its
// accept queue is full and nobody accepts, so a new connection's SYN goes
// unanswered, as with a host that drops everything.
class FullBacklogPort {
 public:
  FullBacklogPort() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(listener_, 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i < 3; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
      fillers_.push_back(fd);
    }
  }
  ~FullBacklogPort() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  std::string url() const { return fmt::format("ws://127.0.0.1:{}", port_); }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// A start the service refuses, or that never gets an answer, fails with a
// text the user can read, says so to the pages, and gives everything back:
// no run, the virtual-microphone daemon running again, the microphone
// never opened; a start against a working service then succeeds.
TEST_F(ManagerTest, AStartThatCannotReachTheServiceFailsAndLeavesNothingRunning) {
  ASSERT_TRUE(keys().set_key("openai", "sk-test"));
  WsFakeServer refusing({}, [](size_t) { return quil::testing::WsFakeHandshake::Refuse401; });
  WsFakeServer limiting({}, [](size_t) { return quil::testing::WsFakeHandshake::Refuse429; });
  WsFakeServer hanging({}, [](size_t) { return quil::testing::WsFakeHandshake::Hang; });
  FullBacklogPort full;
  const std::string nobody = fmt::format("ws://127.0.0.1:{}", quil::testing::closed_port());
  struct Case {
    const char* name;
    std::string url;
    std::string why;  // part of the error text
    ErrorKind kind;   // what the page tells the user by
  };
  const std::vector<Case> cases = {
      {"nothing listening", nobody, "Connection refused", ErrorKind::Network},
      {"upgrade refused with 401", refusing.url(), "401", ErrorKind::KeyRefused},
      {"upgrade refused with 429", limiting.url(), "429", ErrorKind::RateLimited},
      {"upgrade never answered", hanging.url(), "connect timed out after 2000 ms", ErrorKind::Network},
      {"connection never accepted", full.url(), "connect timed out after 2000 ms", ErrorKind::Network},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE((*mic_state_.lock())->start());
    auto s = services();
    s.realtime.ws_url = c.url;
    s.realtime.connect_timeout = std::chrono::milliseconds(2'000);
    BidirectionalManager manager(std::move(s));
    quil::testing::RecordedEvents events;
    const auto began = std::chrono::steady_clock::now();
    auto started = manager.start(request(ListenerSource::System), keys_, mic_state_, &events);
    ASSERT_FALSE(started.has_value()) << "a run started against " << c.name;
    // Well inside the old three full handshakes; the time-out is 2 s.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
    EXPECT_TRUE(started.error().text().starts_with("翻訳サービスに接続できませんでした（")) << started.error();
    EXPECT_NE(started.error().text().find(c.why), std::string::npos) << started.error().text();
    EXPECT_EQ(started.error().kind, c.kind);
    const nlohmann::json said{{"message", started.error().text()}, {"kind", error_kind_name(c.kind)}};
    EXPECT_EQ(events.events(), std::vector<std::string>{"translation://error " + said.dump()});
    EXPECT_FALSE(manager.status().active);
    EXPECT_TRUE(daemon_running());
    EXPECT_FALSE(audio_->input_started());
    EXPECT_EQ(manager.stop(mic_state_).error().text(), "no active session");
    (*mic_state_.lock())->stop();
  }
  BidirectionalManager manager(services());
  ASSERT_TRUE(manager.start(request(ListenerSource::System), keys_, mic_state_).has_value());
  ASSERT_TRUE(manager.stop(mic_state_).has_value());
}

// While one start waits for a service that does not answer, another start
// answers at once instead of queueing behind it.
TEST_F(ManagerTest, AStartWhileAnotherIsConnectingAnswersAtOnce) {
  ASSERT_TRUE(keys().set_key("openai", "sk-test"));
  WsFakeServer hanging({}, [](size_t) { return quil::testing::WsFakeHandshake::Hang; });
  auto s = services();
  s.realtime.ws_url = hanging.url();
  s.realtime.connect_timeout = std::chrono::milliseconds(5'000);
  BidirectionalManager manager(std::move(s));
  auto first = std::async(std::launch::async, [&] { return manager.start(request(ListenerSource::System), keys_, mic_state_); });
  ASSERT_TRUE(hanging.wait([](const WsFakeServer& server) { return server.connections() >= 2; }));
  EXPECT_EQ(manager.start(request(ListenerSource::System), keys_, mic_state_).error().text(), "session already active");
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);  // still connecting
  EXPECT_FALSE(first.get().has_value());
  EXPECT_FALSE(manager.status().active);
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
