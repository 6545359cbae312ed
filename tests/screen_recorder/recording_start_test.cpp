#include "screen_recorder/recording_start.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/recorded_events.hpp"

namespace quil::screen_recorder {
namespace {

using namespace std::chrono_literals;

// How the recorder behaves for one start.
struct StartCase {
  const char* name;
  int busy_polls;            // polls that find it still finishing a video (-1: always)
  bool meeting_still_recorded;
  bool start_succeeds;
  bool screen_readable;
  std::vector<std::string> events;  // as RecordedEvents writes them
  std::string log_line;             // "" for none
  int starts;                       // how often the recorder's start was called
};

class AutoScreenRecording : public ::testing::TestWithParam<StartCase> {};

TEST_P(AutoScreenRecording, WaitsForTheRecorderThenStartsOrSaysWhyNot) {
  const StartCase& c = GetParam();
  quil::testing::RecordedEvents events;
  quil::testing::LogCapture logs("quil::screen_recorder");
  int polls = 0;
  int starts = 0;
  std::chrono::milliseconds slept{0};
  bool started = false;
  std::string watched;
  const RecordingStartServices services{
      .events = events,
      .read_choice = [] { return ScreenRecordChoice{true, "meeting_window"}; },
      .capture_target = [] { return ScreenCaptureTarget{"zoom", "Zoom ウィンドウ"}; },
      .recorder = {.is_recording = [&] { return started || c.busy_polls < 0 || polls++ < c.busy_polls; },
                   .permission_granted = [&] { return c.screen_readable; },
                   .current_recording_is = [&](const std::string& id) { return c.meeting_still_recorded && id == "m1"; },
                   .start = [&](const std::string&, const std::string& cls) -> std::expected<std::string, std::string> {
                     ++starts;
                     EXPECT_EQ(cls, "zoom");
                     if (!c.start_succeeds) return std::unexpected(std::string("no capture"));
                     started = true;
                     return std::string("/v/m1.video-only.mp4");
                   },
                   .sleep = [&](std::chrono::milliseconds d) { slept += d; }},
      .start_watchdog = [&](const std::string& id) { watched = id; }};
  started = false;
  on_recording_started(services, nlohmann::json("m1"));
  EXPECT_EQ(events.events(), c.events);
  EXPECT_EQ(starts, c.starts);
  EXPECT_EQ(watched, "m1");
  if (!c.log_line.empty()) {
    EXPECT_TRUE(logs.has(c.log_line)) << logs.text();
  }
  if (c.busy_polls < 0) {  // 300 polls of 250 ms
    EXPECT_EQ(slept, 75'000ms);
  }
}

const std::string kLabel = R"(screen-recording://target "Zoom ウィンドウ")";

INSTANTIATE_TEST_SUITE_P(
    Cases, AutoScreenRecording,
    ::testing::Values(
        StartCase{"StartsAtOnce", 0, true, true, true, {kLabel}, "info auto screen recording started", 1},
        StartCase{"StartsWhenThePreviousVideoIsFinished", 6, true, true, true, {kLabel},
                  "info screen_recorder: waited 1500ms for previous finalize before starting m1", 1},
        StartCase{"GivesUpWhileThePreviousVideoIsStillBeingFinished", -1, true, true, true,
                  {R"(screen-recording://target "音声のみ（前の録画を保存中）")"},
                  "warning auto screen recording failed: previous recording still finalizing (err: previous screen "
                  "recording is still finalizing (busy))",
                  0},
        StartCase{"NeverFilmsAfterTheMeetingStopped", 2, false, true, true,
                  {R"(screen-recording://target "音声のみ（画面録画に失敗）")"},
                  "info screen_recorder: meeting m1 is no longer the active recording after the finalize wait — "
                  "skipping screen capture (avoids orphan post-meeting recording)",
                  0},
        StartCase{"AFailedStartOnAReadableScreen", 0, true, false, true,
                  {R"(screen-recording://target "音声のみ（画面録画に失敗）")"}, "warning auto screen recording failed: no capture",
                  1},
        StartCase{"NoScreenToReadAsksForIt", 0, true, false, false,
                  {R"(screen-recording://target "音声のみ（画面録画の権限が必要）")",
                   "screen-recording://permission-needed null"},
                  "", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AutoScreenRecording, FullScreenFilmsTheWholeDisplayWithoutLookingForAWindow) {
  quil::testing::RecordedEvents events;
  bool looked = false;
  std::string filmed = "unset";
  const RecordingStartServices services{
      .events = events,
      .read_choice = [] { return ScreenRecordChoice{true, "full_screen"}; },
      .capture_target = [&]() -> std::optional<ScreenCaptureTarget> {
        looked = true;
        return std::nullopt;
      },
      .recorder = {.is_recording = [] { return false; },
                   .current_recording_is = [](const std::string&) { return true; },
                   .start = [&](const std::string&, const std::string& cls) -> std::expected<std::string, std::string> {
                     filmed = cls;
                     return std::string("p");
                   }}};
  on_recording_started(services, nlohmann::json("m1"));
  EXPECT_FALSE(looked);
  EXPECT_EQ(filmed, "");
  EXPECT_EQ(events.events(), std::vector<std::string>{R"(screen-recording://target "画面全体")"});
}

}  // namespace
}  // namespace quil::screen_recorder
