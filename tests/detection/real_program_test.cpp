// Meeting detection in the real program: `quil --headless` on a private
// PulseAudio daemon with detection mode "auto_record". A small program
// named like the Zoom client holds a recording stream on the microphone;
// Quil starts recording by itself, and once that program ends it stops
// after the grace period and the meeting goes through the pipeline.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "faults/quil_home.hpp"
#include "support/bridge_events.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"

namespace quil::detection {
namespace {

using namespace std::chrono_literals;
using quil::testing::BridgeEvent;

class MeetingDetectionInTheProgram : public faults::RealProgramTest {
 protected:
  // The first event of that name, waiting up to limit.
  static std::optional<BridgeEvent> first(quil::testing::BridgeEvents& events, const std::string& name,
                                          std::chrono::seconds limit) {
    auto find = [&](const std::vector<BridgeEvent>& seen) -> std::optional<BridgeEvent> {
      for (const auto& e : seen) {
        if (e.name == name) return e;
      }
      return std::nullopt;
    };
    if (!events.wait([&](const auto& seen) { return find(seen).has_value(); }, limit)) return std::nullopt;
    return find(events.events());
  }
};

TEST_F(MeetingDetectionInTheProgram, AMeetingApplicationIsRecordedUntilItEnds) {
  if (IsSkipped()) return;
  // A poll every half second and a grace of two: the same rules, sooner.
  env_.push_back("QUIL_MEETING_MONITOR_POLL_MS=500");
  env_.push_back("QUIL_MEETING_MONITOR_GRACE_SEC=2");
  auto quil = faults::start_quil(env_);
  ASSERT_TRUE(quil.app);
  faults::call_ok(quil, "update_preference", {{"key", "meeting_detect_mode"}, {"value", "\"auto_record\""}});
  faults::call_ok(quil, "auto_record_silence_timeout_set", {{"value", -1}});
  quil::testing::BridgeEvents events(quil.url);
  ASSERT_TRUE(events.subscribed(5s));

  // "zoom": the audio tool under the client's name, recording from the microphone.
  const auto zoom = home_.home() / "zoom";
  std::filesystem::copy_file("/usr/bin/pacat", zoom);
  const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto pid = quil::testing::spawn_program(zoom, {"--record", std::string("--device=") + quil::testing::PulseDaemon::kMicSource},
                                          daemon_->env(), {.out = sink});
  ::close(sink);
  ASSERT_TRUE(pid) << pid.error();

  auto started = first(events, "recording://started", 20s);
  ASSERT_TRUE(started) << quil.app->output();
  const std::string id = started->payload.get<std::string>();
  auto meeting = faults::call_ok(quil, "get_meeting", {{"meetingId", id}});
  EXPECT_EQ(meeting["title"], "Zoom");
  EXPECT_EQ(meeting["status"], "recording");

  EXPECT_EQ(daemon_->run("paplay", {std::string("--device=") + quil::testing::PulseDaemon::kMicSink, speech_.string()}), 0);
  ::kill(*pid, SIGTERM);
  ::waitpid(*pid, nullptr, 0);

  auto pending = first(events, "auto-stop://pending", 20s);
  ASSERT_TRUE(pending) << quil.app->output();
  EXPECT_EQ(pending->payload["reason"]["kind"], "meeting_app_exit");
  ASSERT_TRUE(first(events, "pipeline://notes-ready", 60s)) << quil.app->output();
  EXPECT_TRUE(quil::testing::eventually([&] {
    meeting = faults::call_ok(quil, "get_meeting", {{"meetingId", id}});
    return meeting.value("status", "") == "ready";
  })) << meeting.dump();
  EXPECT_EQ(meeting["title"], faults::kStandInNotesTitle);
  EXPECT_GE(meeting["duration_sec"].get<int64_t>(), kSpokenSeconds - 2) << meeting.dump();
  // One recording: the program never started a second one for the same application.
  size_t starts = 0;
  for (const auto& e : events.events()) starts += e.name == "recording://started";
  EXPECT_EQ(starts, 1u);
}

}  // namespace
}  // namespace quil::detection
