// A recording in the real program, through a private PulseAudio daemon,
// survives the program's end: killed outright, the next start rebuilds its
// audio and tells the user; asked to quit, it saves the recording first.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>

#include "support/headless_app.hpp"
#include "support/pulse_daemon.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::app {
namespace {

using namespace std::chrono_literals;
using quil::testing::HeadlessApp;
using quil::testing::PulseDaemon;

struct Ending {
  int signal;
  std::string status_at_end;                 // in the store once the program has ended
  std::optional<std::string> status_after;   // after the next start, when it is settled
  bool told;                                 // whether that start tells the user the audio was kept
};

class RecordingSurvivesTheEnd : public ::testing::TestWithParam<Ending> {};

TEST_P(RecordingSurvivesTheEnd, AtMostTheLastTwoSecondsAreLost) {
  const Ending& ending = GetParam();
  auto started = PulseDaemon::start();
  if (!started) GTEST_SKIP() << started.error();
  auto& daemon = **started;
  if (!quil::testing::have_program("espeak-ng") || !quil::testing::have_program("sox")) GTEST_SKIP() << "espeak-ng and sox are needed";
  quil::testing::TempDir home;
  const std::string words = home.path() / "words.wav", speech = home.path() / "speech.wav";
  ASSERT_EQ(daemon.run("espeak-ng", {"-w", words, "the budget for the next quarter is agreed by everyone here"}), 0);
  ASSERT_EQ(daemon.run("sox", {words, speech, "repeat", "9", "trim", "0", "20"}), 0);  // 20 s of speech

  const std::vector<std::string> env = {"HOME=" + home.path().string(),
                                        "XDG_DATA_HOME=" + (home.path() / "data").string(),
                                        "PULSE_SERVER=" + daemon.server()};
  auto app = HeadlessApp::start(quil::testing::quil_binary(), {"--headless"}, env);
  ASSERT_TRUE(app) << app.error();
  auto url = (*app)->wait_for_url(10s);
  ASSERT_TRUE(url) << (*app)->output();
  auto id = quil::testing::invoke_bridge(*url, "start_recording", nlohmann::json::object());
  ASSERT_TRUE(id && (*id)["ok"] == true) << (id ? id->dump() : id.error());
  ASSERT_EQ(daemon.run("paplay", {std::string("--device=") + PulseDaemon::kMicSink, speech}), 0);
  const auto asked = std::chrono::steady_clock::now();
  const int status = (*app)->stop(ending.signal);
  if (ending.signal == SIGTERM) {
    // The auto-stop watchdog's next look was due about 10 s later: the quit
    // does not wait for it.
    EXPECT_EQ(status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 6s);
  }
  {
    auto store = quil::testing::open_store(home.path() / "data/com.quil.desktop");
    EXPECT_EQ(quil::testing::scalar(store, "SELECT status FROM meetings WHERE id = '" +
                                               (*id)["value"].get<std::string>() + "'"),
              ending.status_at_end);
  }

  auto again = HeadlessApp::start(quil::testing::quil_binary(), {"--headless"}, env);
  ASSERT_TRUE(again) << again.error();
  auto next_url = (*again)->wait_for_url(10s);
  ASSERT_TRUE(next_url) << (*again)->output();
  auto meeting = quil::testing::invoke_bridge(*next_url, "get_meeting", {{"meetingId", (*id)["value"]}});
  ASSERT_TRUE(meeting && (*meeting)["ok"] == true) << (meeting ? meeting->dump() : meeting.error());
  const auto& row = (*meeting)["value"];
  // A recording saved at quit goes on to the pipeline at the next start,
  // which may already have ended it (no speech service here).
  if (ending.status_after) EXPECT_EQ(row["status"], *ending.status_after) << row.dump();
  ASSERT_TRUE(row["duration_sec"].is_number()) << row.dump();
  EXPECT_GE(row["duration_sec"].get<int64_t>(), 18) << row.dump();
  EXPECT_TRUE(std::filesystem::exists(row["audio_path"].get<std::string>())) << row.dump();
  (*again)->stop(SIGTERM);
  EXPECT_EQ((*again)->output().find("録音データは保存されています") != std::string::npos, ending.told)
      << (*again)->output();
}

INSTANTIATE_TEST_SUITE_P(Signals, RecordingSurvivesTheEnd,
                         ::testing::Values(Ending{SIGKILL, "recording", "interrupted", true},
                                           Ending{SIGTERM, "processing", std::nullopt, false}),
                         [](const auto& info) { return info.param.signal == SIGKILL ? "Killed" : "AskedToQuit"; });

}  // namespace
}  // namespace quil::app
