#include "pipeline/live_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>

#include "asr/soniox.hpp"
#include "support/pal/fake_secret_store.hpp"
#include "pipeline/post_processor.hpp"
#include "pipeline/transcription.hpp"
#include "pipeline_fixture.hpp"
#include "security/key_manager.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_fake.hpp"

namespace quil::pipeline::live_test {
namespace {

using quil::testing::LogCapture;
using quil::testing::WsFakeFrame;
using quil::testing::WsFakeHandshake;
using quil::testing::WsFakeServer;
using quil::testing::WsFakeSession;
using Segments = std::vector<meetings::TranscriptSegment>;
using namespace std::chrono_literals;

// One service message holding one result; end 0 leaves the end time out.
std::string live_token(const std::string& text, uint64_t start_ms, uint64_t end_ms, bool final = true) {
  nlohmann::json token = {{"text", text}, {"start_ms", start_ms}, {"is_final", final}};
  if (end_ms != 0) token["end_ms"] = end_ms;
  return nlohmann::json{{"tokens", nlohmann::json::array({token})}}.dump();
}

bool live_end_frame(const WsFakeFrame& f) { return !f.text && !f.close && f.data.empty(); }

// The service's side of each connection (by index; the last list repeats):
// it takes the configuration and the audio, and once the audio has ended
// sends its messages and the finish.
WsFakeServer::Script live_replies(std::vector<std::vector<std::string>> per_connection) {
  return [per_connection](WsFakeSession& s) {
    const auto& replies = per_connection[std::min(s.index(), per_connection.size() - 1)];
    if (!s.read_until(live_end_frame)) return;
    for (const auto& message : replies) s.send_text(message);
    s.send_text(R"({"tokens":[],"finished":true})");
  };
}

std::string live_le_bytes(std::span<const int16_t> samples) {
  std::string out;
  for (int16_t v : samples) {
    out.push_back(static_cast<char>(static_cast<uint16_t>(v) & 0xff));
    out.push_back(static_cast<char>(static_cast<uint16_t>(v) >> 8));
  }
  return out;
}

// Audio whose every sample differs from its neighbours, negatives included.
std::vector<int16_t> live_audio(size_t count) {
  std::vector<int16_t> samples(count);
  for (size_t i = 0; i < count; ++i) samples[i] = static_cast<int16_t>(i * 977 + 31);
  return samples;
}

class LiveSessionTest : public testing::PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    runtime_.now = [this] { return clock_start_ + std::chrono::milliseconds(elapsed_ms_.load()); };
    // Each pause moves the clock on by clock_step_ (by itself when zero).
    runtime_.sleep = [this](std::chrono::milliseconds d) {
      sleeps_.push_back(d.count());
      elapsed_ms_ += clock_step_.count() != 0 ? clock_step_.count() : d.count();
    };
  }

  // The realtime client talks to fake, with no real wait between reconnects.
  // The connection's time-outs for a silent or non-reading peer are the
  // production ones unless a test shortens them.
  void use_fake(const WsFakeServer& fake, http::WsOptions ws = {.handshake_timeout = 5s}) {
    runtime_.soniox_realtime = [url = fake.url(), ws]() -> std::expected<asr::SonioxClient, std::string> {
      asr::SonioxOptions options;
      options.ws_url = url;
      options.sleep = [](std::chrono::milliseconds) {};
      options.ws = ws;
      return asr::SonioxClient("sk-live-test", std::move(options));
    };
  }

  std::vector<std::string> lines_starting(const LogCapture& logs, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& line : logs.lines()) {
      if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
  }

  std::chrono::steady_clock::time_point clock_start_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> elapsed_ms_{0};
  std::chrono::milliseconds clock_step_{0};
};

TEST_F(LiveSessionTest, ASessionStreamsPacedBlocksAndKeepsFinalResultsOnTheRecordingsClock) {
  WsFakeServer fake(live_replies({{
      live_token("え", 0, 125, false),
      live_token("おはよう", 125, 250),
      live_token("\u3000 ", 250, 375),  // blank once trimmed
      live_token("ございます", 375, 0),
      live_token("以上", 500, 0),
  }}));
  use_fake(fake);
  LogCapture logs("quil::pipeline");
  const auto samples = live_audio(3 * 1600 + 200);

  auto segments = transcribe_soniox_session(runtime_, samples, "m-1", 16000, 60.0);

  ASSERT_TRUE(segments) << segments.error();
  // Times in eighths of a second compare exactly.
  EXPECT_EQ(*segments, (Segments{{std::nullopt, 60.125, 60.25, "おはよう", std::nullopt},
                                 {std::nullopt, 60.375, 60.375, "ございます", std::nullopt},
                                 {std::nullopt, 60.5, 60.3125, "以上", std::nullopt}}));

  ASSERT_TRUE(fake.wait([](const WsFakeServer& f) { return f.finished(0); }));
  EXPECT_EQ(fake.upgrade(0).header("Authorization"), "Bearer sk-live-test");
  auto frames = fake.frames(0);
  ASSERT_GE(frames.size(), 6u);
  EXPECT_TRUE(frames[0].text);
  EXPECT_EQ(frames[0].data, asr::build_meeting_config_message("m-1"));
  const std::vector<size_t> block_samples = {1600, 1600, 1600, 200};
  for (size_t i = 0, at = 0; i < block_samples.size(); at += block_samples[i], ++i) {
    EXPECT_FALSE(frames[1 + i].text);
    EXPECT_EQ(frames[1 + i].data, live_le_bytes(std::span(samples).subspan(at, block_samples[i]))) << "block " << i;
  }
  EXPECT_TRUE(live_end_frame(frames[5])) << "the end of the audio follows the last block";

  EXPECT_EQ(sleeps_, (std::vector<int64_t>{5, 5, 5, 5})) << "5 ms after each block";
  EXPECT_TRUE(logs.has("info Soniox session: streaming 4 chunks (0s audio, offset=60s)"));
  EXPECT_TRUE(logs.has("info Soniox: all chunks sent, waiting for transcript results"));
  EXPECT_TRUE(logs.has("info Soniox session: received 3 final transcript segments"));
  EXPECT_TRUE(lines_starting(logs, "info Soniox: sent").empty());
  EXPECT_FALSE(logs.contains("sk-live-test"));
}

TEST_F(LiveSessionTest, ProgressIsLoggedAtEveryTenthOnlyAboveAHundredBlocks) {
  WsFakeServer fake(live_replies({{live_token("はい", 0, 100)}}));
  use_fake(fake);
  struct Case {
    size_t blocks;
    std::vector<std::string> lines;
  } cases[] = {
      {100, {}},
      {101,
       {"9% (10/101", "19% (20/101", "29% (30/101", "39% (40/101", "49% (50/101", "59% (60/101", "69% (70/101",
        "79% (80/101", "89% (90/101", "99% (100/101"}},
      {1000,
       {"10% (100/1000", "20% (200/1000", "30% (300/1000", "40% (400/1000", "50% (500/1000", "60% (600/1000",
        "70% (700/1000", "80% (800/1000", "90% (900/1000", "100% (1000/1000"}},
  };
  for (const auto& c : cases) {
    sleeps_.clear();
    LogCapture logs("quil::pipeline");
    std::vector<int16_t> samples(c.blocks * 1600, 300);
    ASSERT_TRUE(transcribe_soniox_session(runtime_, samples, "m-1", 16000, 0.0)) << c.blocks;
    std::vector<std::string> want;
    for (const auto& l : c.lines) want.push_back("info Soniox: sent " + l + " chunks)");
    EXPECT_EQ(lines_starting(logs, "info Soniox: sent"), want) << c.blocks;
    EXPECT_EQ(sleeps_, std::vector<int64_t>(c.blocks, 5)) << c.blocks;
  }
}

TEST(LiveSlicesTest, ThirtyMinuteSessionsWithoutOverlap) {
  struct Case {
    size_t samples;
    size_t session;
    std::vector<LiveSlice> slices;
  } cases[] = {
      {0, kLiveSessionSamples, {{0, 0, 0.0}}},
      {28'800'000, kLiveSessionSamples, {{0, 28'800'000, 0.0}}},
      {28'800'001, kLiveSessionSamples, {{0, 28'800'000, 0.0}, {28'800'000, 1, 1800.0}}},
      {86'400'000, kLiveSessionSamples,
       {{0, 28'800'000, 0.0}, {28'800'000, 28'800'000, 1800.0}, {57'600'000, 28'800'000, 3600.0}}},
      {40'000, 16'000, {{0, 16'000, 0.0}, {16'000, 16'000, 1.0}, {32'000, 8'000, 2.0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(live_session_slices(c.samples, c.session), c.slices) << c.samples;
}

// Slices of one second (16,000 samples) stand in for thirty minutes.
TEST_F(LiveSessionTest, LongRecordingsAreSplitIntoSessionsWhoseTimesAreShiftedByTheirStart) {
  WsFakeServer fake(live_replies({{live_token("前半", 125, 875)}, {live_token("後半", 125, 0)}}));
  use_fake(fake);
  LogCapture logs("quil::pipeline");
  const auto samples = live_audio(16'000 + 4'000);

  auto segments = transcribe_via_soniox(runtime_, samples, "m-2", 16'000);

  ASSERT_TRUE(segments) << segments.error();
  EXPECT_EQ(*segments, (Segments{{std::nullopt, 0.125, 0.875, "前半", std::nullopt},
                                 {std::nullopt, 1.125, 1.25, "後半", std::nullopt}}));
  ASSERT_TRUE(fake.wait([](const WsFakeServer& f) { return f.connections() == 2 && f.finished(1); }));
  auto second = fake.frames(1);
  ASSERT_EQ(second.size(), 6u) << "configuration, three blocks, end of audio, close";
  EXPECT_EQ(second[0].data, asr::build_meeting_config_message("m-2"));
  EXPECT_EQ(second[1].data + second[2].data + second[3].data, live_le_bytes(std::span(samples).subspan(16'000)));
  EXPECT_EQ(second[3].data.size(), 1600u);
  EXPECT_TRUE(logs.has("info Soniox: slice 1/2 (offset 0s, 16000 samples)"));
  EXPECT_TRUE(logs.has("info Soniox: slice 2/2 (offset 1s, 4000 samples)"));
  EXPECT_TRUE(logs.has("info Soniox: merged 2 segments across 2 slices"));
}

TEST_F(LiveSessionTest, AFailingSliceCostsOnlyItsOwnTimeRange) {
  WsFakeServer fake(
      live_replies({{live_token("前半", 125, 875)}, {live_token(" ", 0, 125), live_token("途中", 0, 0, false)}}));
  use_fake(fake);
  LogCapture logs("quil::pipeline");

  auto segments = transcribe_via_soniox(runtime_, live_audio(20'000), "m-3", 16'000);

  ASSERT_TRUE(segments) << segments.error();
  EXPECT_EQ(*segments, (Segments{{std::nullopt, 0.125, 0.875, "前半", std::nullopt}}));
  EXPECT_TRUE(logs.has(
      "warning Soniox slice 2/2 failed: Soniox returned no transcript results. Continuing with remaining slices"));
  EXPECT_TRUE(logs.has("info Soniox: merged 1 segments across 2 slices"));
}

TEST_F(LiveSessionTest, WhenEverySliceFailsTheLastErrorIsReturned) {
  WsFakeServer fake(live_replies({{live_token("   ", 0, 100)}}));
  struct Case {
    size_t failing_client_call;  // this call of the client seam fails
    std::string error;
  } cases[] = {
      {1, "Soniox returned no transcript results"},
      {2, "Soniox client init failed: SONIOX_API_KEY environment variable not set"},
  };
  for (const auto& c : cases) {
    use_fake(fake);
    auto working = runtime_.soniox_realtime;
    runtime_.soniox_realtime = [working, calls = std::make_shared<size_t>(0), &c]() {
      if (++*calls == c.failing_client_call) {
        return std::expected<asr::SonioxClient, std::string>(
            std::unexpected(asr::SonioxError{asr::SonioxError::Kind::MissingApiKey, {}}.message()));
      }
      return working();
    };
    auto segments = transcribe_via_soniox(runtime_, live_audio(20'000), "m-4", 16'000);
    ASSERT_FALSE(segments);
    EXPECT_EQ(segments.error(), c.error);
  }
}

TEST_F(LiveSessionTest, SessionFailuresSayWhatFailed) {
  // Never answers after the configuration: only the time limit ends it.
  WsFakeServer silent([](WsFakeSession& s) { s.read_until([](const WsFakeFrame&) { return false; }); });
  WsFakeServer refusing({}, [](size_t) { return WsFakeHandshake::Refuse401; });

  // No client.
  auto none = transcribe_soniox_session(runtime_, live_audio(1600), "m-5", 16000, 0.0);
  EXPECT_EQ(none.error(), "Soniox client init failed: unavailable");

  // An address that cannot be read.
  runtime_.soniox_realtime = []() -> std::expected<asr::SonioxClient, std::string> {
    asr::SonioxOptions options;
    options.ws_url = std::unexpected(std::string("QUIL_SONIOX_WS_URL is not a loopback address"));
    return asr::SonioxClient("sk-live-test", std::move(options));
  };
  auto bad_address = transcribe_soniox_session(runtime_, live_audio(1600), "m-5", 16000, 0.0);
  EXPECT_EQ(bad_address.error(),
            "Soniox streaming start failed: WebSocket connection failed: QUIL_SONIOX_WS_URL is not a loopback address");

  // The session gives up (six refused connections) while audio is still to
  // be sent: more blocks than the channel holds.
  use_fake(refusing);
  auto closed = transcribe_soniox_session(runtime_, live_audio(200 * 1600), "m-5", 16000, 0.0);
  EXPECT_EQ(closed.error(), "Soniox audio channel closed unexpectedly");
  EXPECT_EQ(refusing.connections(), 6u);

  // Time runs out while sending: one second of audio may take 301 s, and
  // every pause here takes 100 s.
  use_fake(silent);
  clock_step_ = 100s;
  sleeps_.clear();
  auto slow = transcribe_soniox_session(runtime_, live_audio(16'000), "m-5", 16000, 1800.0);
  EXPECT_EQ(slow.error(), "Soniox session timed out after 301s for 1s audio (offset=1800s)");
  EXPECT_EQ(sleeps_.size(), 4u) << "the fifth block finds the time gone";
  // The pause follows its block: four blocks went out, then the end of the audio.
  ASSERT_TRUE(silent.wait([](const WsFakeServer& f) {
    auto frames = f.frames(0);
    return !frames.empty() && live_end_frame(frames.back());
  }));
  auto frames = silent.frames(0);
  EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [](const WsFakeFrame& f) { return !f.text && !f.data.empty(); }),
            4);
}

// Peers that would keep a session (and its thread and memory) for ever:
// each session ends with an error within a liveness bound far above the
// shortened time-outs.
TEST_F(LiveSessionTest, HostilePeersEndTheSessionWithAnError) {
  struct Case {
    std::string name;
    WsFakeServer::Script script;
    size_t samples;
    std::string error;  // "" : any error
  };
  const std::string flood_message = live_token(std::string(1000, 'w'), 0, 125);
  const std::vector<Case> cases = {
      // Takes the configuration, then neither reads nor answers a ping.
      {"a silent peer", [](WsFakeSession& s) { s.hold(); }, 16'000, "Soniox returned no transcript results"},
      // More audio than the socket buffers hold: 20 MB.
      {"a peer that never reads", [](WsFakeSession& s) { s.hold(); }, 10'000'000, ""},
      // Final results without end (here: 64 MB) for one second of audio.
      {"a flood of final results",
       [&flood_message](WsFakeSession& s) {
         s.read();
         for (int i = 0; i < 64 * 1024; ++i) s.send_text(flood_message);
         s.send_text(R"({"tokens":[],"finished":true})");
       },
       16'000, "Soniox sent more results than 1s audio can hold (offset=0s)"},
  };
  for (const auto& c : cases) {
    auto fake = std::make_unique<WsFakeServer>(c.script);
    use_fake(*fake, {.handshake_timeout = 5s, .idle_timeout = 400ms, .write_timeout = 400ms});
    const auto samples = live_audio(c.samples);
    auto outcome = std::async(std::launch::async, [&] {
      return transcribe_soniox_session(runtime_, samples, "m-hostile", 16000, 0.0);
    });
    const bool ended = outcome.wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(ended) << c.name << ": still running after 30 s";
    fake.reset();  // lets a session that never ended go
    auto result = outcome.get();
    if (!ended) continue;
    EXPECT_FALSE(result.has_value()) << c.name << ": " << (result ? result->size() : 0) << " segments";
    if (!result && !c.error.empty()) {
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
}

TEST_F(LiveSessionTest, TimeRunsOutWhileWaitingForTheResults) {
  // Once the audio has ended the service stays silent while 302 s pass.
  WsFakeServer fake([this](WsFakeSession& s) {
    s.read_until(live_end_frame);
    elapsed_ms_ += 302'000;
    s.read_until([](const WsFakeFrame&) { return false; });
  });
  use_fake(fake);
  auto result = transcribe_soniox_session(runtime_, live_audio(800), "m-6", 16000, 0.0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Soniox session timed out after 300s for 0s audio (offset=0s)");
}

// The stage's choice and its common ending: "streaming" reaches the live
// session, whose failure or silence gives the placeholder with no failure
// recorded.
TEST_F(LiveSessionTest, StreamingModeGoesThroughTheCloudStagesEnding) {
  WsFakeServer fake(live_replies({{live_token("はい", 0, 125)}, {live_token(" ", 0, 125)}}));
  use_fake(fake);
  quil::testing::ScopedEnv env;
  env.set("QUIL_ASR_MODE", "streaming");
  const auto samples = live_audio(1600);
  {
    LogCapture logs("quil::pipeline");
    auto got = transcribe_recording(runtime_, "auto", "m-7", "/nowhere.wav", samples, 3);
    EXPECT_EQ(got.segments, (Segments{{std::nullopt, 0.0, 0.125, "はい", std::nullopt}}));
    EXPECT_FALSE(got.asr_failure);
    EXPECT_TRUE(logs.has("info ASR mode: auto (QUIL_ASR_MODE=streaming legacy) — trying Soniox cloud ASR"));
    EXPECT_TRUE(logs.has("info QUIL_ASR_MODE=streaming — using legacy WebSocket path"));
    EXPECT_TRUE(logs.has("info Soniox cloud ASR succeeded: 1 segments"));
  }
  {
    LogCapture logs("quil::pipeline");
    auto got = transcribe_recording(runtime_, "auto", "m-7", "/nowhere.wav", samples, 3);
    EXPECT_EQ(got.segments, transcribe_via_whisper(runtime_.model_dir, samples.size()));
    EXPECT_FALSE(got.asr_failure);
    EXPECT_TRUE(logs.has(
        "warning Soniox cloud ASR failed: Soniox returned no transcript results. Falling back to Whisper"));
  }
  EXPECT_TRUE(speech_.requests().empty()) << "the batch service is not asked";
}

TEST_F(LiveSessionTest, OnlyTheExactModeNamesChooseTheSonioxServices) {
  WsFakeServer fake(live_replies({{live_token("はい", 0, 100)}}));
  use_fake(fake);
  struct Case {
    std::string mode;
    size_t live_connections;
    bool batch_asked;
    std::string log_line;
  } cases[] = {
      {"streaming", 1, false, "info QUIL_ASR_MODE=streaming — using legacy WebSocket path"},
      {"soniox", 0, false, "info QUIL_ASR_MODE=\"soniox\" (default=async) — using async-v4 HTTP path"},
      {"Streaming", 0, true, "info ASR mode: auto — using ElevenLabs Scribe v2 (default)"},
      {"streaming ", 0, true, "info ASR mode: auto — using ElevenLabs Scribe v2 (default)"},
  };
  const auto samples = live_audio(1600);
  for (const auto& c : cases) {
    quil::testing::ScopedEnv env;
    env.set("QUIL_ASR_MODE", c.mode);
    LogCapture logs("quil::pipeline");
    const size_t before_live = fake.connections();
    const size_t before_batch = speech_.requests().size();
    transcribe_recording(runtime_, "auto", "m-8", "/nowhere.wav", samples, std::nullopt);
    EXPECT_EQ(fake.connections() - before_live, c.live_connections) << c.mode;
    EXPECT_EQ(speech_.requests().size() > before_batch, c.batch_asked) << c.mode;
    EXPECT_TRUE(logs.has(c.log_line)) << c.mode;
  }
}

// The application's wiring: the stored key and QUIL_SONIOX_WS_URL reach the
// realtime service, and what it heard is the meeting's stored transcript.
TEST_F(LiveSessionTest, AStreamingRunStoresWhatTheRealtimeServiceHeard) {
  WsFakeServer fake(live_replies({{live_token("本日の議題は来期の予算です", 0, 875)}}));
  quil::testing::TempDir home;
  quil::testing::ScopedEnv env;
  env.set("HOME", home.path().string());
  env.set("QUIL_ASR_MODE", "streaming");
  env.set("QUIL_SONIOX_WS_URL", fake.url());
  env.unset("SONIOX_API_KEY");
  security::KeyManager keys(std::make_shared<pal::FakeSecretStore>(), std::make_shared<security::SecretCache>());
  ASSERT_TRUE(keys.set_key("soniox_api_key", "sk-stored-1"));
  use_secret_store(runtime_, keys);
  const auto path = add_meeting("m-9", 1.0);

  ASSERT_TRUE(PostProcessor(runtime_).process_meeting("m-9", path));

  auto c = conn();
  EXPECT_EQ(quil::testing::column(c, "SELECT text FROM segments WHERE meeting_id = 'm-9'"),
            std::vector<std::string>{"本日の議題は来期の予算です"});
  EXPECT_EQ(fake.upgrade(0).header("Authorization"), "Bearer sk-stored-1");
  EXPECT_EQ(fake.frames(0).at(0).data, asr::build_meeting_config_message("m-9"));
  EXPECT_EQ(sleeps_, std::vector<int64_t>(10, 5)) << "one second of audio is ten blocks";
  EXPECT_TRUE(speech_.requests().empty());
}

}  // namespace
}  // namespace quil::pipeline::live_test
