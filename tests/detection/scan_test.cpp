// The process scan over fixture /proc trees: which application each set of
// processes names, the rows that count only while another process uses
// the microphone, and Quil's own process never counted.
#include <gtest/gtest.h>

#include "detection/scan.hpp"
#include "support/proc_tree.hpp"
#include "support/temp_dir.hpp"

namespace quil::detection {
namespace {

using Kind = DetectedMeetingApp::Kind;
using quil::testing::FakeProcess;

constexpr int kOwnPid = 4242;

// Processes every machine has.
std::vector<FakeProcess> base_processes() {
  return {{1, "/usr/lib/systemd/systemd", {"/sbin/init"}},
          {2, std::nullopt, {}},  // a kernel thread
          {310, "/usr/bin/bash", {"bash"}},
          {311, "/usr/bin/grep", {"grep", "zoom", "--color=auto"}}};  // names an application only in its arguments
}

struct ScanCase {
  std::string name;
  std::vector<FakeProcess> processes;
  int mic;  // what the microphone test answers
  DetectedMeetingApp expected;
  int mic_asks;  // how often the microphone test may be asked
};

class ScanTable : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanTable, NamesTheApplicationOfTheProcesses) {
  const ScanCase& c = GetParam();
  quil::testing::TempDir dir;
  auto processes = base_processes();
  processes.insert(processes.end(), c.processes.begin(), c.processes.end());
  quil::testing::write_proc_tree(dir.path() / "proc", processes);

  int asked = 0;
  auto found = match_processes(read_processes(dir.path() / "proc", kOwnPid), [&] {
    ++asked;
    return c.mic;
  });
  EXPECT_EQ(found, c.expected);
  EXPECT_EQ(asked, c.mic_asks);
}

const DetectedMeetingApp kNone{};
DetectedMeetingApp native(std::string name) { return {Kind::Native, std::move(name)}; }
DetectedMeetingApp browser(std::string name) { return {Kind::Browser, std::move(name)}; }

INSTANTIATE_TEST_SUITE_P(
    Processes, ScanTable,
    ::testing::Values(
        ScanCase{"nothing", {}, 1, kNone, 0},
        ScanCase{"zoom_in_a_call", {{900, "/opt/zoom/zoom", {"/opt/zoom/zoom"}}}, 1, native("Zoom"), 1},
        // The client sits in the tray between calls: no meeting.
        ScanCase{"zoom_idle", {{900, "/opt/zoom/zoom", {"/opt/zoom/zoom"}}}, 0, kNone, 1},
        ScanCase{"zoom_flatpak", {{900, "/app/extra/zoom/zoom.real", {"zoom.real"}}}, 1, native("Zoom"), 1},
        ScanCase{"webex_needs_no_microphone", {{901, "/opt/Webex/bin/CiscoCollabHost", {"/opt/Webex/bin/CiscoCollabHost"}}}, 0,
                 native("Webex"), 0},
        ScanCase{"teams_with_microphone", {{902, "/opt/teams-for-linux/teams-for-linux", {"teams-for-linux"}}}, 1,
                 native("Microsoft Teams"), 1},
        // Teams without the microphone: the scan goes on to the browsers.
        ScanCase{"teams_without_microphone_falls_to_the_browser",
                 {{902, "/opt/teams-for-linux/teams-for-linux", {"teams-for-linux"}},
                  {903, "/opt/google/chrome/chrome", {"/opt/google/chrome/chrome"}}},
                 0, browser("Chrome"), 1},
        // A row higher in the table wins, whatever the process order.
        ScanCase{"table_order_wins",
                 {{800, "/usr/lib/firefox-esr/firefox-esr", {"/usr/lib/firefox-esr/firefox-esr"}},
                  {950, "/opt/Webex/bin/webex", {"webex"}}},
                 0, native("Webex"), 0},
        // Chrome's helpers write their whole command line into the first word.
        ScanCase{"chrome_helper_command_line",
                 {{904, std::nullopt, {"/opt/google/chrome/chrome --type=renderer --lang=ja"}}}, 0, browser("Chrome"), 0},
        ScanCase{"chromium_counts_as_chrome", {{905, "/usr/lib/chromium/chromium", {"/usr/lib/chromium/chromium"}}}, 0,
                 browser("Chrome"), 0},
        ScanCase{"edge", {{906, "/opt/microsoft/msedge/msedge", {"/opt/microsoft/msedge/msedge"}}}, 0, browser("Edge"), 0},
        ScanCase{"brave", {{907, "/opt/brave.com/brave/brave", {"brave"}}}, 0, browser("Brave"), 0},
        // Another user's process: no executable to read, the command line tells.
        ScanCase{"firefox_of_another_user", {{908, std::nullopt, {"/usr/lib/firefox-esr/firefox-esr", "-P"}}}, 0,
                 browser("Firefox"), 0},
        // A program updated while it runs: its executable is "(deleted)".
        ScanCase{"upgraded_executable", {{909, "/usr/lib/firefox/firefox (deleted)", {"x"}}}, 0, browser("Firefox"), 0},
        // A readable executable decides, whatever the command line says.
        ScanCase{"the_executable_decides", {{910, "/usr/bin/pacat", {"/tmp/t/zoom", "--record"}}}, 1, kNone, 0},
        ScanCase{"the_executable_decides_too", {{910, "/tmp/t/zoom", {"pacat", "--record"}}}, 1, native("Zoom"), 1},
        // Names are whole words: a zoom-notes editor or a "zoomer" is no Zoom.
        ScanCase{"only_whole_names", {{911, "/usr/bin/zoomer", {"/usr/bin/vim", "zoom-notes.txt"}}}, 1, kNone, 0},
        // Quil itself, whatever it is called, is never counted.
        ScanCase{"own_process_never_counts", {{kOwnPid, "/opt/zoom/zoom", {"/opt/zoom/zoom"}}}, 1, kNone, 0}),
    [](const auto& info) { return info.param.name; });

// One scan reads every process once: a tree that changes between scans is
// read afresh.
TEST(ScanTableRead, ASecondScanSeesTheProcessThatEnded) {
  quil::testing::TempDir dir;
  quil::testing::write_proc_tree(dir.path() / "proc", {{77, "/opt/Webex/bin/webex", {"webex"}}});
  EXPECT_EQ(match_processes(read_processes(dir.path() / "proc", kOwnPid), {}).name, "Webex");
  std::filesystem::remove_all(dir.path() / "proc" / "77");
  EXPECT_EQ(match_processes(read_processes(dir.path() / "proc", kOwnPid), {}), DetectedMeetingApp::none());
}

}  // namespace
}  // namespace quil::detection
