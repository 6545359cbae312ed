// The voice-typing session against a scripted microphone, the ElevenLabs
// realtime recogniser's loopback fake and a real store: start, running
// text, stop with its final text by polish mode, paste and history,
// cancel, forced reset, a dropped connection and voice-ask.
#include "type_mode/session.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "asr/mic_lock.hpp"
#include "pal/active_window.hpp"
#include "pal/fake_audio.hpp"
#include "util/owned_threads.hpp"
#include "support/eventually.hpp"
#include "support/recorded_events.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_fake.hpp"
#include "type_mode/dictation_history.hpp"

namespace quil::type_mode {
namespace {

using namespace std::chrono_literals;
using quil::testing::WsFakeFrame;
using quil::testing::WsFakeServer;
using quil::testing::WsFakeSession;

bool is_commit(const WsFakeFrame& f) { return f.data.find(R"("commit":true)") != std::string::npos; }
bool has_audio(const WsFakeFrame& f) {
  return f.text && f.data.find(R"("audio_base_64":"")") == std::string::npos &&
         f.data.find("input_audio_chunk") != std::string::npos;
}

// The recogniser as a user meets it: a partial result while audio comes,
// and the committed text only in answer to the end of speech.
void answer_after_commit(WsFakeSession& s) {
  s.send_text(R"({"message_type":"session_started","session_id":"s1"})");
  s.read_until(has_audio);
  s.send_text(R"({"message_type":"partial_transcript","text":"えーと明日の"})");
  s.read_until(is_commit);
  s.send_text(R"({"message_type":"committed_transcript","text":"えーと明日の会議は十時からです"})");
  s.close_plain();
}

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    audio_.set_default_input(pal::InputDevice{.id = "mic", .name = "Test Mic", .config = {16'000, 1, pal::SampleFormat::I16}});
    settings_.set_voice_typing_mode("speed");
  }

  SessionServices services(const WsFakeServer* fake) {
    SessionServices s;
    s.audio = &audio_;
    if (fake != nullptr) {
      s.elevenlabs_key = [] { return std::optional<std::string>("xi-test-key"); };
      s.stream.ws_url = fake->url();
    }
    s.batch_transcribe = [this](std::span<const int16_t> samples) -> TextResult {
      batch_samples_ = samples.size();
      return batch_answer_;
    };
    s.paste = [this](std::string_view text) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      pasted_.emplace_back(text);
      return {};
    };
    s.polish = [this](std::string_view text) -> TextResult {
      std::lock_guard lock(mutex_);
      polished_.emplace_back(text);
      return polish_answer_;
    };
    s.ask_transform = [this](const std::optional<std::string>& selection, std::string_view instruction) -> TextResult {
      std::lock_guard lock(mutex_);
      asked_ = {selection, std::string(instruction)};
      return ask_answer_;
    };
    s.window = &window_;
    s.front = &front_;
    s.events = &events_;
    s.db = &db_;
    s.settings = &settings_;
    s.mute = [this](const std::atomic<bool>&) { ++mutes_; };
    s.unmute = [this] { ++unmutes_; };
    s.start_sound = [this] {
      std::lock_guard lock(mutex_);
      cues_ += "start ";
    };
    s.stop_sound = [this] {
      std::lock_guard lock(mutex_);
      cues_ += "stop ";
    };
    s.spawn = [this](std::function<void()> task) {
      std::lock_guard lock(mutex_);
      spawned_.emplace_back(std::move(task));
    };
    s.resolve_engine = [this] { return engine_; };
    s.notify = [this](std::string_view title, std::string_view body) {
      std::lock_guard lock(mutex_);
      notices_.push_back(std::string(title) + ": " + std::string(body));
    };
    s.timings.lock_wait = 300ms;
    s.timings.finalize_quiet = 150ms;
    s.timings.finalize_max = 2s;
    s.timings.mute_delay = 20ms;
    s.timings.batch_pause = 1ms;
    return s;
  }

  // Speaks: 100 ms buffers of a voice-loud tone until the recogniser saw audio.
  void speak(VoiceTypingSession& session, int buffers = 5) {
    ASSERT_TRUE(quil::testing::eventually([&] { return audio_.input_started(); }));
    std::vector<int16_t> buffer(1600);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<int16_t>((i % 40 < 20) ? 3000 : -3000);
    for (int i = 0; i < buffers; ++i) {
      audio_.deliver_i16(buffer);
      std::this_thread::sleep_for(20ms);
    }
    (void)session;
  }

  std::vector<std::string> pasted() {
    std::lock_guard lock(mutex_);
    return pasted_;
  }
  void run_spawned() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(spawned_);
    }
    for (auto& task : tasks) task();
  }
  bool emitted(const std::string& line) {
    auto all = events_.events();
    return std::ranges::find(all, line) != all.end();
  }
  std::vector<std::string> notices() {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  // The bar's event and the desktop notification, both with message.
  void expect_told(std::string_view message) {
    EXPECT_TRUE(emitted("type-mode://error " + nlohmann::json(std::string(message)).dump())) << message;
    auto told = notices();
    EXPECT_NE(std::ranges::find(told, std::string(kNoticeTitle) + ": " + std::string(message)), told.end()) << message;
  }
  bool emitted_prefix(const std::string& prefix) {
    for (const auto& e : events_.events()) {
      if (e.starts_with(prefix)) return true;
    }
    return false;
  }
  size_t history_rows() {
    auto rows = get_dictation_history(std::nullopt, db_);
    return rows ? rows->size() : 999;
  }
  static bool mic_lock_free() { return asr::acquire_mic_streaming_lock().has_value(); }

  quil::testing::TempDir dir_;
  db::DbState db_{quil::testing::open_store(dir_.path())};
  pal::FakeAudioSystem audio_;
  VoiceTypingSettings settings_;
  FrontAppRecord front_;
  pal::FakeActiveWindow window_;
  quil::testing::RecordedEvents events_;
  std::mutex mutex_;
  std::vector<std::string> pasted_, polished_, notices_;
  std::vector<std::function<void()>> spawned_;
  std::pair<std::optional<std::string>, std::string> asked_;
  TextResult polish_answer_ = std::string();
  TextResult ask_answer_ = std::string();
  TextResult batch_answer_ = std::string();
  size_t batch_samples_ = 0;
  Engine engine_ = AsrMode::Scribe;
  std::atomic<int> mutes_{0}, unmutes_{0};
  std::string cues_;
};

TEST_F(SessionTest, ADictationStreamsShowsRunningTextAndPastesAndKeepsTheCommittedAnswerToTheEndOfSpeech) {
  WsFakeServer fake(answer_after_commit);
  VoiceTypingSession session(services(&fake));
  ASSERT_TRUE(session.type_mode_start());
  EXPECT_TRUE(session.session()->streaming());
  EXPECT_FALSE(mic_lock_free()) << "the session holds the live microphone";
  speak(session);
  ASSERT_TRUE(quil::testing::eventually([&] { return emitted(R"(type-mode://partial "えーと明日の")"); }));
  EXPECT_TRUE(emitted_prefix("type-mode://audio-level "));
  EXPECT_EQ(fake.upgrade(0).header("xi-api-key"), "xi-test-key");
  EXPECT_NE(fake.upgrade(0).target.find("commit_strategy=manual"), std::string::npos);

  auto stopped = session.type_mode_stop();
  ASSERT_TRUE(stopped) << stopped.error();
  // The committed text came after the end of speech and is not lost; the
  // local formatter removed the filler.
  EXPECT_EQ(*stopped, "明日の会議は十時からです。");
  EXPECT_EQ(pasted(), std::vector<std::string>{*stopped});
  EXPECT_TRUE(emitted("type-mode://processing true"));
  EXPECT_TRUE(emitted(R"(type-mode://pasted "明日の会議は十時からです。")"));
  EXPECT_TRUE(emitted("dictation://saved null"));
  auto rows = get_dictation_history(std::nullopt, db_);
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ((*rows)[0].text, *stopped);
  EXPECT_EQ((*rows)[0].mode, "type");
  EXPECT_EQ(settings_.last_transcript(), *stopped);
  EXPECT_TRUE(mic_lock_free()) << "the stop releases the live microphone";
  EXPECT_FALSE(emitted_prefix("type-mode://error"));
  // Every sample went to the recogniser before the end marker.
  size_t sent_audio = 0;
  for (const auto& f : fake.frames(0)) sent_audio += has_audio(f) ? 1 : 0;
  EXPECT_GE(sent_audio, 1u);
  EXPECT_EQ(session.type_mode_stop().error(), kTypeModeNotActive);
}

TEST_F(SessionTest, ASecondStartOrOneWhileTranslationHoldsTheMicrophoneIsRefusedAndChangesNothing) {
  WsFakeServer fake(answer_after_commit);
  VoiceTypingSession session(services(&fake));
  {
    auto translation = asr::acquire_mic_streaming_lock();
    ASSERT_TRUE(translation);
    EXPECT_EQ(session.type_mode_start().error(), kNoticeMicBusy);
    EXPECT_FALSE(session.session()->active());
    EXPECT_EQ(fake.connections(), 0u) << "no recogniser was opened";
    // A forced reset frees only what voice typing holds: translation keeps
    // the microphone.
    session.type_mode_force_reset();
    EXPECT_FALSE(mic_lock_free());
  }
  ASSERT_TRUE(session.type_mode_start());
  EXPECT_EQ(session.type_mode_start().error(), kNoticeAlreadyActive);
  EXPECT_TRUE(session.session()->active());
  ASSERT_TRUE(session.type_mode_cancel());
}

TEST_F(SessionTest, AStartGivesUpWhenAStopHoldsTheSessionTooLong) {
  batch_answer_ = std::string("了解です");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  SessionServices s = services(nullptr);
  std::atomic<bool> pasting{false};
  s.paste = [&](std::string_view) -> std::expected<void, std::string> {
    pasting = true;
    released.wait();
    return {};
  };
  VoiceTypingSession session(std::move(s));
  ASSERT_TRUE(session.type_mode_start());
  speak(session, 1);
  auto stopping = std::async(std::launch::async, [&] { return session.type_mode_stop(); });
  ASSERT_TRUE(quil::testing::eventually([&] { return pasting.load(); }));
  EXPECT_EQ(session.type_mode_start().error(), kTypeModeLockTimeout);
  release.set_value();
  EXPECT_EQ(stopping.get(), "了解です。");
  ASSERT_TRUE(session.type_mode_start()) << "free again after the stop";
  ASSERT_TRUE(session.type_mode_cancel());
}

TEST_F(SessionTest, ARecogniserThatNeverSettlesIsCutOffAndItsLastPartialTextIsKept) {
  std::atomic<bool> done{false};
  WsFakeServer fake([&](WsFakeSession& s) {
    s.read_until(has_audio);
    for (int i = 0; i < 200 && !done.load(); ++i) {
      s.send_text(R"({"message_type":"partial_transcript","text":"了解です"})");
      std::this_thread::sleep_for(20ms);
    }
  });
  SessionServices s = services(&fake);
  s.timings.finalize_max = 500ms;
  VoiceTypingSession session(std::move(s));
  ASSERT_TRUE(session.type_mode_start());
  speak(session);
  const auto released = std::chrono::steady_clock::now();
  auto stopped = session.type_mode_stop();
  const auto took = std::chrono::steady_clock::now() - released;
  done = true;
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, "了解です。");
  EXPECT_LT(took, 5s) << "the stop waits at most its limit, not for ever";
}

TEST_F(SessionTest, CancelPastesAndKeepsNothingAndReleasesTheMicrophone) {
  WsFakeServer fake(answer_after_commit);
  VoiceTypingSession session(services(&fake));
  EXPECT_EQ(session.type_mode_cancel().error(), kTypeModeNotInitialized);
  ASSERT_TRUE(session.type_mode_start());
  speak(session);
  ASSERT_TRUE(quil::testing::eventually([&] { return emitted(R"(type-mode://partial "えーと明日の")"); }));
  ASSERT_TRUE(session.type_mode_cancel());
  EXPECT_TRUE(mic_lock_free());
  EXPECT_TRUE(pasted().empty());
  EXPECT_EQ(history_rows(), 0u);
  EXPECT_EQ(session.session()->live_text(), "");
  EXPECT_EQ(session.session()->sample_count(), 0u);
  EXPECT_EQ(session.session()->engine(), std::nullopt);
  EXPECT_EQ(session.type_mode_cancel().error(), kTypeModeNotActive);
  EXPECT_EQ(session.type_mode_stop().error(), kTypeModeNotActive);
  EXPECT_FALSE(settings_.last_transcript().value_or("").size());
}

TEST_F(SessionTest, ADroppedConnectionEndsTheSessionWithAClearErrorAndFreesTheMicrophone) {
  WsFakeServer fake([](WsFakeSession& s) {
    s.read_until(has_audio);
    s.send_text(R"({"message_type":"partial_transcript","text":"明日"})");
    s.drop();
  });
  VoiceTypingSession session(services(&fake));
  ASSERT_TRUE(session.type_mode_start());
  speak(session);
  ASSERT_TRUE(quil::testing::eventually([&] { return emitted_prefix("type-mode://error"); }));
  EXPECT_TRUE(emitted("type-mode://error " + nlohmann::json(std::string(kStreamDropped)).dump()));
  EXPECT_TRUE(mic_lock_free());
  EXPECT_FALSE(session.session()->active());
  EXPECT_EQ(session.type_mode_stop().error(), kTypeModeNotActive);
  // A new dictation starts cleanly afterwards.
  ASSERT_TRUE(session.type_mode_start());
  ASSERT_TRUE(session.type_mode_cancel());
}

TEST_F(SessionTest, WithoutAKeyTheAudioGoesToOneBatchRequestAndNoSpeechPastesNothing) {
  VoiceTypingSession session(services(nullptr));
  ASSERT_TRUE(session.type_mode_start());
  EXPECT_FALSE(session.session()->streaming());
  // Nothing heard: an empty text, announced, nothing pasted or kept.
  auto silent = session.type_mode_stop();
  ASSERT_TRUE(silent);
  EXPECT_EQ(*silent, "");
  EXPECT_TRUE(emitted(R"(type-mode://pasted "")"));
  EXPECT_TRUE(pasted().empty());
  EXPECT_EQ(history_rows(), 0u);

  batch_answer_ = std::string("了解です");
  ASSERT_TRUE(session.type_mode_start());
  speak(session, 3);
  auto heard = session.type_mode_stop();
  ASSERT_TRUE(heard) << heard.error();
  EXPECT_EQ(batch_samples_, 4800u);
  EXPECT_EQ(*heard, "了解です。");
  EXPECT_FALSE(emitted_prefix("type-mode://partial"));
  EXPECT_EQ(history_rows(), 1u);
}

// A loopback port nobody listens on: connections to it are refused.
std::string refused_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return "1";
  }
  ::close(fd);
  return std::to_string(ntohs(addr.sin_port));
}

TEST_F(SessionTest, AutoWithoutTheNetworkTellsTheUserWhyInJapaneseAndFreesTheMicrophone) {
  ASSERT_TRUE(settings_.set_asr_mode("auto"));
  auto svc = services(nullptr);
  const ReachabilityProbe offline{.host = "127.0.0.1", .port = refused_loopback_port(), .timeout = 2000ms};
  svc.resolve_engine = [this, offline] { return settings_.resolve_asr_engine(offline); };
  VoiceTypingSession session(std::move(svc));
  EXPECT_EQ(session.type_mode_start().error(), kNoticeOffline);
  expect_told(kNoticeOffline);
  EXPECT_TRUE(mic_lock_free());
  EXPECT_EQ(session.type_mode_start().error(), kNoticeOffline) << "a retry says the same";
}

TEST_F(SessionTest, AStartThatCannotHearOrANothingHeardStopTellsTheUserWhy) {
  {
    // No key and nothing else that transcribes: refused, not recorded.
    auto svc = services(nullptr);
    svc.batch_transcribe = nullptr;
    VoiceTypingSession session(std::move(svc));
    EXPECT_EQ(session.type_mode_start().error(), kNoticeNoKey);
    expect_told(kNoticeNoKey);
    EXPECT_FALSE(session.session()->active());
    EXPECT_TRUE(mic_lock_free());
  }
  {
    // The recogniser refuses the stream and the batch request fails too.
    auto svc = services(nullptr);
    svc.elevenlabs_key = [] { return std::optional<std::string>("xi-test-key"); };
    svc.stream.ws_url = "ws://127.0.0.1:" + refused_loopback_port();
    batch_answer_ = std::unexpected(std::string("connection refused"));
    VoiceTypingSession session(std::move(svc));
    ASSERT_TRUE(session.type_mode_start());
    speak(session, 2);
    auto heard = session.type_mode_stop();
    ASSERT_TRUE(heard) << heard.error();
    EXPECT_EQ(*heard, "");
    expect_told(kNoticeServiceFailed);
  }
  {
    // The microphone does not open: said at once, and only once.
    audio_.fail_open_input(pal::PalError::permission_denied("microphone"));
    VoiceTypingSession session(services(nullptr));
    ASSERT_TRUE(session.type_mode_start());
    ASSERT_TRUE(quil::testing::eventually(
        [&] { return emitted("type-mode://error " + nlohmann::json(std::string(kNoticeMicFailed)).dump()); }));
    expect_told(kNoticeMicFailed);
    ASSERT_TRUE(session.type_mode_stop());
    EXPECT_FALSE(emitted("type-mode://error " + nlohmann::json(std::string(kNoticeNoAudio)).dump()));
  }
}

TEST_F(SessionTest, TheOnDeviceEngineIsRefusedAndLeavesTheMicrophoneAndTheSoundAsTheyWere) {
  engine_ = AsrMode::Ondevice;
  VoiceTypingSession session(services(nullptr));
  ASSERT_TRUE(settings_.set_asr_mode("ondevice"));
  EXPECT_EQ(session.type_mode_start().error(), kNoticeOnDevice);
  EXPECT_EQ(session.type_mode_start().error(), kNoticeOnDevice) << "not the microphone's text";
  EXPECT_TRUE(mic_lock_free());
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(mutes_.load(), 0) << "the delayed mute was called off";
  EXPECT_FALSE(session.session()->active());
}

TEST_F(SessionTest, TheSoundIsMutedWhileDictatingAndRestoredOnlyWhenItWasMuted) {
  VoiceTypingSession session(services(nullptr));
  ASSERT_TRUE(session.type_mode_start());
  ASSERT_TRUE(session.type_mode_stop());  // before the delayed mute
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(mutes_.load(), 0);
  EXPECT_EQ(unmutes_.load(), 0);
  ASSERT_TRUE(session.type_mode_start());
  ASSERT_TRUE(quil::testing::eventually([&] { return mutes_.load() == 1; }));
  ASSERT_TRUE(session.type_mode_cancel());
  EXPECT_EQ(unmutes_.load(), 1);
}

// The start cue sounds even for a start the microphone refuses; a stop
// sounds its cue, a cancel does not. The status answers whether a dictation
// runs, and nothing while a start or stop holds the session.
TEST_F(SessionTest, CuesSoundAtStartAndStopButNotAtCancelAndTheStatusFollowsTheSession) {
  VoiceTypingSession session(services(nullptr));
  EXPECT_EQ(session.try_active(), std::optional<bool>(false));
  {
    auto translation = asr::acquire_mic_streaming_lock();
    ASSERT_TRUE(translation);
    EXPECT_FALSE(session.type_mode_start());
  }
  ASSERT_TRUE(session.type_mode_start());
  EXPECT_EQ(session.try_active(), std::optional<bool>(true));
  ASSERT_TRUE(session.type_mode_stop());
  EXPECT_EQ(session.try_active(), std::optional<bool>(false));
  ASSERT_TRUE(session.type_mode_start());
  ASSERT_TRUE(session.type_mode_cancel());
  std::lock_guard lock(mutex_);
  EXPECT_EQ(cues_, "start start stop start ");
}

// Quality mode: the model's text is pasted; when it has none (a short
// dictation it skipped, or an empty reply) or fails, the local format is,
// so a dictation is never lost.
TEST_F(SessionTest, QualityModePastesThePolishOrElseTheLocalFormatNeverNothing) {
  struct Case {
    const char* said;
    TextResult polish;
    const char* pasted;
  } cases[] = {
      {"えーと明日の会議は十時からです", std::string("明日の会議は10時からです。"), "明日の会議は10時からです。"},
      {"はい", std::string(), "はい"},
      {"えーと明日の会議は十時からです", std::unexpected(std::string("GEMINI_API_KEY not set")),
       "明日の会議は十時からです。"},
  };
  ASSERT_TRUE(settings_.set_voice_typing_mode("quality"));
  for (const auto& c : cases) {
    batch_answer_ = std::string(c.said);
    polish_answer_ = c.polish;
    VoiceTypingSession session(services(nullptr));
    ASSERT_TRUE(session.type_mode_start());
    speak(session, 1);
    auto stopped = session.type_mode_stop();
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(*stopped, c.pasted) << c.said;
  }
  EXPECT_EQ(history_rows(), 3u);
}

// The corrections found between a dictation and the model's text are
// single characters, and a one-character reading is never learnt (it would
// rewrite that character everywhere), however often the model makes it.
TEST_F(SessionTest, QualityModeNeverLearnsASingleCharacterCorrection) {
  ASSERT_TRUE(settings_.set_voice_typing_mode("quality"));
  batch_answer_ = std::string("くらうどに保存してください");
  polish_answer_ = std::string("クラウドに保存してください。");
  for (int i = 0; i < 3; ++i) {
    VoiceTypingSession session(services(nullptr));
    ASSERT_TRUE(session.type_mode_start());
    speak(session, 1);
    ASSERT_TRUE(session.type_mode_stop());
  }
  EXPECT_EQ(quil::testing::scalar(**db_.lock(), "SELECT COUNT(*) FROM dictionary WHERE source = 'auto-correction'"),
            "0");
}

TEST_F(SessionTest, BalanceModePastesTheLocalFormatAndRefinesItAfterwards) {
  ASSERT_TRUE(settings_.set_voice_typing_mode("balance"));
  batch_answer_ = std::string("えーと明日の会議は十時からです");
  polish_answer_ = std::string("明日の会議は10時からです。");
  VoiceTypingSession session(services(nullptr));
  ASSERT_TRUE(session.type_mode_start());
  speak(session, 1);
  auto stopped = session.type_mode_stop();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, "明日の会議は十時からです。");
  EXPECT_TRUE(polished_.empty()) << "the model runs after the paste";
  run_spawned();
  ASSERT_EQ(polished_, std::vector<std::string>{"明日の会議は十時からです。"});
  EXPECT_TRUE(emitted_prefix(R"(voice-typing://refined {"llm_text":"明日の会議は10時からです。")"));
}

// Without a task runtime to hand it to, the refinement runs on a helper
// thread of its own, which the application's shutdown joins.
TEST_F(SessionTest, BalanceModeWithoutATaskRuntimeRefinesOnAHelperThreadTheQuitJoins) {
  ASSERT_TRUE(settings_.set_voice_typing_mode("balance"));
  batch_answer_ = std::string("えーと明日の会議は十時からです");
  polish_answer_ = std::string("明日の会議は10時からです。");
  SessionServices s = services(nullptr);
  s.spawn = {};
  std::string polish_thread;
  s.polish = [this, &polish_thread](std::string_view text) -> TextResult {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    std::lock_guard lock(mutex_);
    polish_thread = name;
    polished_.emplace_back(text);
    return polish_answer_;
  };
  util::helper_threads().stop_and_join();  // what earlier tests left
  VoiceTypingSession session(std::move(s));
  ASSERT_TRUE(session.type_mode_start());
  speak(session, 1);
  ASSERT_TRUE(session.type_mode_stop());
  EXPECT_TRUE(quil::testing::eventually(
      [&] { return emitted_prefix(R"(voice-typing://refined {"llm_text":"明日の会議は10時からです。")"); }));
  util::helper_threads().stop_and_join();
  EXPECT_EQ(util::helper_threads().running(), 0u);
  std::lock_guard lock(mutex_);
  EXPECT_EQ(polish_thread, "quil-tm-refine");
}

TEST_F(SessionTest, VoiceAskSendsTheSelectionAndTheSpokenInstructionAndKeepsNoHistory) {
  batch_answer_ = std::string("丁寧にして");
  ask_answer_ = std::string("ご確認をお願いいたします。");
  VoiceTypingSession session(services(nullptr));
  ASSERT_TRUE(session.voice_ask_start([] { return std::optional<std::string>("確認して"); }));
  EXPECT_EQ(session.ask_selection(), "確認して");
  speak(session, 1);
  auto answered = session.voice_ask_stop();
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(*answered, "ご確認をお願いいたします。");
  EXPECT_EQ(asked_.first, "確認して");
  EXPECT_EQ(asked_.second, "丁寧にして");
  EXPECT_EQ(session.ask_selection(), std::nullopt) << "taken by the stop";
  EXPECT_EQ(history_rows(), 0u);
  EXPECT_FALSE(emitted("dictation://saved null"));

  // A refusal-like answer: the instruction itself is pasted.
  ask_answer_ = std::string("申し訳ありませんが対応できません");
  ASSERT_TRUE(session.voice_ask_start([] { return std::unexpected(std::string("no clipboard")); }));
  speak(session, 1);
  EXPECT_EQ(session.voice_ask_stop(), "丁寧にして");
  EXPECT_EQ(asked_.first, std::nullopt);
}

TEST_F(SessionTest, ADroppedConnectionEndsAVoiceAskSoItIsNoLongerActive) {
  WsFakeServer fake([](WsFakeSession& s) {
    s.read_until(has_audio);
    s.drop();
  });
  VoiceTypingSession session(services(&fake));
  ASSERT_TRUE(session.voice_ask_start({}));
  EXPECT_TRUE(settings_.voice_ask_active.load());
  speak(session);
  ASSERT_TRUE(quil::testing::eventually([&] { return emitted_prefix("type-mode://error"); }));
  EXPECT_FALSE(settings_.voice_ask_active.load());
}

// A voice-ask started by its command (no hotkey held) is reported active
// while it runs, and no longer once it is stopped or cancelled.
TEST_F(SessionTest, AVoiceAskCountsAsActiveFromItsStartUntilItsSessionEnds) {
  batch_answer_ = std::string("丁寧にして");
  ask_answer_ = std::string("ご確認をお願いいたします。");
  VoiceTypingSession session(services(nullptr));
  EXPECT_FALSE(settings_.voice_ask_active.load());
  ASSERT_TRUE(session.voice_ask_start({}));
  EXPECT_TRUE(settings_.voice_ask_active.load());
  speak(session, 1);
  ASSERT_TRUE(session.voice_ask_stop());
  EXPECT_FALSE(settings_.voice_ask_active.load());

  ASSERT_TRUE(session.voice_ask_start({}));
  ASSERT_TRUE(session.type_mode_cancel());
  EXPECT_FALSE(settings_.voice_ask_active.load());
}

}  // namespace
}  // namespace quil::type_mode
