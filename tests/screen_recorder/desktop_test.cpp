// The screen recorder on a real X server (a private Xvfb): a window whose
// content moves (GStreamer's test pattern in an X window of its own) is
// filmed, joined with a WAV file and read back with GStreamer's discoverer;
// a recorder killed mid-way leaves a file the next start still turns into a
// playable video.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pal/capture_windows.hpp"
#include "screen_recorder/gst_media.hpp"
#include "screen_recorder/gst_recorder.hpp"
#include "screen_recorder/orphan_video.hpp"
#include "support/app_data.hpp"
#include "support/audio_fixtures.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/xvfb.hpp"

namespace quil::screen_recorder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kMeeting = "3f1c2a7e-5b4d-4e8f-9a0b-1c2d3e4f5a6b";
constexpr const char* kWindowClass = "GStreamer";  // the test pattern window's class
// Set in the child that records until it is killed: the folder it records into.
constexpr const char* kChildDirVariable = "QUIL_TEST_SCREEN_CHILD_DIR";

bool window_shown(std::string_view cls) {
  auto content = pal::list_desktop_content();
  if (!content) return false;
  return std::ranges::any_of(content->windows,
                             [&](const pal::DesktopWindow& w) { return w.viewable && w.wm_class == std::string(cls); });
}

uintmax_t size_of(const fs::path& path) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// The fragments of a fragmented MP4 file that are on disk whole: its
// top-level media data boxes that end within the file.
int whole_fragments(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const uintmax_t size = size_of(path);
  int count = 0;
  for (uintmax_t at = 0; at + 8 <= size;) {
    unsigned char head[16] = {};
    in.seekg(std::streamoff(at));
    if (!in.read(reinterpret_cast<char*>(head), 8)) break;
    uint64_t length = (uint64_t(head[0]) << 24) | (uint64_t(head[1]) << 16) | (uint64_t(head[2]) << 8) | head[3];
    if (length == 1) {  // the length follows the type, in 64 bits
      if (!in.read(reinterpret_cast<char*>(head + 8), 8)) break;
      length = 0;
      for (int i = 8; i < 16; ++i) length = (length << 8) | head[i];
    }
    if (length < 8 || at + length > size) break;  // not yet written whole (0: up to the end, still growing)
    if (std::string_view(reinterpret_cast<char*>(head + 4), 4) == "mdat") ++count;
    at += length;
  }
  return count;
}

void write_wav(const fs::path& path, double seconds) {
  fs::create_directories(path.parent_path());
  const auto samples = quil::testing::sine(440, seconds, 16000);
  quil::testing::write_audio(path, quil::testing::AudioFormat::Wav, samples, 16000);
}

class ScreenRecorderDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!quil::testing::Xvfb::installed() || std::system("command -v gst-launch-1.0 >/dev/null 2>&1") != 0) return;
    xvfb_ = new quil::testing::Xvfb();
    if (xvfb_->display().empty()) return;
    env_ = new quil::testing::ScopedEnv();
    env_->set("DISPLAY", xvfb_->display());
    // A window with moving content: GStreamer's bouncing ball, 640×480.
    auto child = quil::testing::spawn_program(
        "/usr/bin/gst-launch-1.0",
        {"-q", "videotestsrc", "pattern=ball", "is-live=true", "!", "video/x-raw,width=640,height=480", "!",
         "ximagesink"},
        {"DISPLAY=" + xvfb_->display()}, {}, quil::testing::ChildEnd::WithStarter);
    if (!child) return;
    window_pid_ = *child;
    for (int i = 0; i < 400 && !window_shown(kWindowClass); ++i) std::this_thread::sleep_for(50ms);
  }
  static void TearDownTestSuite() {
    if (window_pid_ > 0) {
      kill(window_pid_, SIGKILL);
      waitpid(window_pid_, nullptr, 0);
    }
    delete env_;
    delete xvfb_;
  }
  void SetUp() override {
    if (xvfb_ == nullptr || xvfb_->display().empty() || !window_shown(kWindowClass)) {
      GTEST_SKIP() << "no Xvfb or gst-launch-1.0";
    }
  }

  quil::testing::AppDataDir app_;
  static inline quil::testing::Xvfb* xvfb_ = nullptr;
  static inline quil::testing::ScopedEnv* env_ = nullptr;
  static inline pid_t window_pid_ = -1;
};

TEST_F(ScreenRecorderDesktop, AFiveSecondRecordingJoinedWithItsAudioPlaysWithBothStreams) {
  ScreenRecorder recorder;
  const fs::path dir = app_.video_dir();
  ASSERT_TRUE(recorder.start_recording({.meeting_id = kMeeting, .output_dir = dir, .app_class = kWindowClass,
                                        .audio_elapsed_ms = 0}))
      << recorder.last_error().value_or("");
  EXPECT_TRUE(recorder.is_recording());
  EXPECT_FALSE(recorder.start_recording({.meeting_id = kMeeting, .output_dir = dir, .app_class = kWindowClass}))
      << "one recording at a time";
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(recorder.stop_recording(), kStopFinalized);
  EXPECT_FALSE(recorder.is_recording());
  EXPECT_EQ(recorder.stop_recording(), kStopFinalized) << "nothing left to stop";

  const fs::path video_only = dir / (std::string(kMeeting) + ".video-only.mp4");
  auto only = probe_media(video_only);
  ASSERT_TRUE(only.has_value());
  EXPECT_TRUE(only->has_video);
  EXPECT_FALSE(only->has_audio);
  std::ifstream offset_in(dir / (std::string(kMeeting) + ".video-offset.txt"));
  int64_t offset = -1;
  offset_in >> offset;
  EXPECT_GE(offset, 0);
  EXPECT_LT(offset, 2000);
  std::ifstream stats_in(dir / (std::string(kMeeting) + ".video-stats.txt"));
  const auto stats = nlohmann::json::parse(stats_in);
  EXPECT_EQ(stats["finalized"], true);
  EXPECT_EQ(stats["reason"], "finalized");
  EXPECT_GT(stats["received_frames"].get<int>(), 30);

  const fs::path wav = app_.recordings_dir() / (std::string(kMeeting) + ".wav");
  write_wav(wav, 5.0);
  const fs::path out = dir / (std::string(kMeeting) + ".mp4");
  int64_t duration = 0;
  ASSERT_EQ(mux_video_with_audio(video_only, wav, out, 0, &duration), 0);
  auto joined = probe_media(out);
  ASSERT_TRUE(joined.has_value());
  EXPECT_TRUE(joined->has_video);
  EXPECT_TRUE(joined->has_audio);
  EXPECT_NEAR(joined->duration_sec, 5.0, 0.5);
  EXPECT_EQ(duration, 5);
}

TEST_F(ScreenRecorderDesktop, AStartThatCannotMakeItsFolderFailsAndRecordsNothing) {
  ScreenRecorder recorder({.first_frame_wait = 4000ms});
  // The output folder cannot be made: a file stands where its parent should be.
  const fs::path blocked = app_.path() / "file";
  std::ofstream(blocked) << "x";
  EXPECT_FALSE(recorder.start_recording({.meeting_id = kMeeting, .output_dir = blocked / "video"}));
  EXPECT_TRUE(recorder.last_error().has_value());
  EXPECT_FALSE(recorder.is_recording());
  EXPECT_EQ(recorder.stop_recording(), kStopFinalized);
}

// Not a test on its own: the child of the next test, which records into
// the folder it is given until it is killed. Without the fixture, whose
// data folder a killed child would leave behind.
TEST(ScreenRecorderChild, RecordsUntilKilled) {
  const char* dir = std::getenv(kChildDirVariable);
  if (dir == nullptr) GTEST_SKIP() << "runs as the child of KilledRecorderLeavesAnOrphanTheNextStartFinishes";
  ScreenRecorder recorder;
  ASSERT_TRUE(recorder.start_recording({.meeting_id = kMeeting, .output_dir = dir, .app_class = kWindowClass}));
  std::this_thread::sleep_for(60s);
  ADD_FAILURE() << "not killed";
}

TEST_F(ScreenRecorderDesktop, KilledRecorderLeavesAnOrphanTheNextStartFinishes) {
  const fs::path dir = app_.video_dir();
  fs::create_directories(dir);
  std::vector<std::string> env = {"DISPLAY=" + xvfb_->display(), std::string(kChildDirVariable) + "=" + dir.string()};
  // The run's plugin cache: without it the child would look over every
  // GStreamer plugin again before it films.
  if (const char* registry = std::getenv("GST_REGISTRY_1_0")) {
    env.emplace_back(std::string("GST_REGISTRY_1_0=") + registry);
  }
  auto child = quil::testing::spawn_program("/proc/self/exe", {"--gtest_filter=ScreenRecorderChild.RecordsUntilKilled"},
                                            env, {}, quil::testing::ChildEnd::WithStarter);
  ASSERT_TRUE(child.has_value()) << child.error();
  const fs::path video_only = dir / (std::string(kMeeting) + ".video-only.mp4");
  // Three seconds filmed and on disk (a fragment a second), then a kill -9.
  const bool filmed = quil::testing::eventually([&] { return whole_fragments(video_only) >= 3; }, 120s, 50ms);
  kill(*child, SIGKILL);
  int status = 0;
  waitpid(*child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended before it was killed, status " << status;
  ASSERT_TRUE(filmed) << whole_fragments(video_only) << " fragments on disk";

  write_wav(app_.recordings_dir() / (std::string(kMeeting) + ".wav"), 4.0);
  cleanup_orphan_video_only({.folders = app_.folders(), .db = nullptr, .mux = [](const MuxRequest& r) {
                               MuxOutcome outcome;
                               outcome.code = mux_video_with_audio(r.video_only, r.audio, r.output, r.offset_ms,
                                                                   &outcome.duration_sec);
                               return outcome;
                             }});
  const fs::path out = dir / (std::string(kMeeting) + ".mp4");
  auto joined = probe_media(out);
  ASSERT_TRUE(joined.has_value());
  EXPECT_TRUE(joined->has_video);
  EXPECT_TRUE(joined->has_audio);
  EXPECT_GT(joined->duration_sec, 2.0);
  EXPECT_FALSE(fs::exists(video_only));
}

}  // namespace
}  // namespace quil::screen_recorder

namespace quil::screen_recorder {
namespace {

// A window showing a known Japanese and English text, on a display of its own.
class ScreenTextDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quil::testing::Xvfb::installed() || std::system("command -v gst-launch-1.0 >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "no Xvfb or gst-launch-1.0";
    }
    xvfb_.emplace();
    if (xvfb_->display().empty()) GTEST_SKIP() << "Xvfb did not start";
    env_.set("DISPLAY", xvfb_->display());
    auto child = quil::testing::spawn_program(
        "/usr/bin/gst-launch-1.0",
        {"-q", "videotestsrc", "pattern=white", "is-live=true", "!", "video/x-raw,width=960,height=540", "!",
         "textoverlay", "text=定例会議 Weekly Meeting", "font-desc=Noto Sans CJK JP 28", "valignment=center",
         "halignment=center", "color=0xff000000", "draw-outline=false", "draw-shadow=false", "!", "videoconvert",
         "!", "ximagesink"},
        {"DISPLAY=" + xvfb_->display()}, {}, quil::testing::ChildEnd::WithStarter);
    ASSERT_TRUE(child.has_value()) << child.error();
    window_pid_ = *child;
    for (int i = 0; i < 400 && !window_shown(kWindowClass); ++i) std::this_thread::sleep_for(50ms);
  }
  void TearDown() override {
    if (window_pid_ > 0) {
      kill(window_pid_, SIGKILL);
      waitpid(window_pid_, nullptr, 0);
    }
  }

  quil::testing::AppDataDir app_;
  std::optional<quil::testing::Xvfb> xvfb_;
  quil::testing::ScopedEnv env_;
  pid_t window_pid_ = -1;
};

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ScreenTextDesktop, TheTextOnTheFilmedWindowIsReadIntoBothSidecars) {
  ScreenRecorder recorder;
  const fs::path dir = app_.video_dir();
  ASSERT_TRUE(recorder.start_recording({.meeting_id = kMeeting, .output_dir = dir, .app_class = kWindowClass,
                                        .audio_elapsed_ms = 5000, .capture_screen_text = true}));
  const fs::path screen_text = dir / (std::string(kMeeting) + ".screen-text.jsonl");
  // The screen text is sampled every ten seconds; a busy machine may take longer.
  for (int i = 0; i < 1200 && size_of(screen_text) == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(recorder.stop_recording(), kStopFinalized);

  const std::string text = file_text(screen_text);
  ASSERT_FALSE(text.empty());
  const auto row = nlohmann::json::parse(text.substr(0, text.find('\n')));
  const std::string seen = row["text"].get<std::string>();
  EXPECT_NE(seen.find("定例会議"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Weekly Meeting"), std::string::npos) << seen;
  EXPECT_GE(row["t_ms"].get<int64_t>(), 5000) << "on the meeting audio's timeline";
  EXPECT_GT(row["conf"].get<double>(), 0.5);
  const std::string names = file_text(dir / (std::string(kMeeting) + ".ocr-names.jsonl"));
  EXPECT_NE(names.find("Weekly Meeting"), std::string::npos) << names;
}

}  // namespace
}  // namespace quil::screen_recorder

namespace quil::screen_recorder {
namespace {

// The caps of an MP4 file's streams as GStreamer's demuxer gives them (with
// the H.264 profile), as gst-launch-1.0 -v prints them.
std::string demuxed_caps(const fs::path& file) {
  std::string out;
  const std::string command =
      "gst-launch-1.0 -v filesrc location='" + file.string() + "' ! qtdemux ! fakesink 2>/dev/null";
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    while (size_t n = fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
    pclose(pipe);
  }
  return out;
}

// A screen of two monitors side by side, as RandR tells them: LEFT
// 1920×1080 at the origin and RIGHT 1280×1024 beside it, RIGHT the primary.
class MultiMonitorDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quil::testing::Xvfb::installed()) GTEST_SKIP() << "no Xvfb";
    xvfb_.emplace("3200x1080x24");
    if (xvfb_->display().empty()) GTEST_SKIP() << "Xvfb did not start";
    ASSERT_TRUE(xvfb_->set_monitors({{"LEFT", 0, 0, 1920, 1080}, {"RIGHT", 1920, 0, 1280, 1024}}, 1));
    env_.set("DISPLAY", xvfb_->display());
  }

  // Films a white 640×480 meeting window on the second monitor for
  // `length`; the finished video-only file, or none when the start failed.
  std::optional<fs::path> film_window_on_second_monitor(std::chrono::milliseconds length) {
    quil::testing::TestWindow window(xvfb_->display(), "QuilMeetingApp", "Weekly meeting", 2100, 200, 640, 480);
    EXPECT_TRUE(window.ok());
    ScreenRecorder recorder;
    if (!recorder.start_recording({.meeting_id = kMeeting, .output_dir = app_.video_dir(),
                                   .app_class = "QuilMeetingApp"})) {
      ADD_FAILURE() << recorder.last_error().value_or("");
      return std::nullopt;
    }
    std::this_thread::sleep_for(length);
    EXPECT_EQ(recorder.stop_recording(), kStopFinalized);
    return app_.video_dir() / (std::string(kMeeting) + ".video-only.mp4");
  }

  std::optional<quil::testing::Xvfb> xvfb_;
  quil::testing::ScopedEnv env_;
  quil::testing::AppDataDir app_;
};

TEST_F(MultiMonitorDesktop, TheScreenIsListedAsItsMonitors) {
  auto content = pal::list_desktop_content();
  ASSERT_TRUE(content.has_value());
  ASSERT_EQ(content->screens.size(), 2u);
  // In the server's order, which need not be left to right.
  auto at = [&](int x) { return std::ranges::find(content->screens, x, &pal::DesktopScreen::x); };
  ASSERT_NE(at(0), content->screens.end());
  ASSERT_NE(at(1920), content->screens.end());
  EXPECT_EQ(at(0)->width, 1920);
  EXPECT_EQ(at(1920)->width, 1280);
  EXPECT_EQ(at(1920)->height, 1024);
  EXPECT_EQ(content->primary, at(1920)->id);
  EXPECT_EQ(content->root_width, 3200);
}

TEST_F(MultiMonitorDesktop, WhatIsFilmedIsTheWindowsPlaceOrTheRightMonitor) {
  const std::string display = xvfb_->display();
  struct Case {
    const char* name;
    int x, y, width, height;
    bool mapped;
    const char* app_class;
    ScreenRect filmed;
  };
  const Case cases[] = {
      // A window on the second monitor is filmed alone, where it is.
      {"OnTheSecondMonitor", 2000, 100, 640, 480, true, "QuilMeetingApp", {2000, 100, 640, 480}},
      // A window across both monitors is filmed whole, not cut at the first.
      {"AcrossBoth", 1800, 0, 400, 300, true, "QuilMeetingApp", {1800, 0, 400, 300}},
      // Past the screen's right edge: cut at the edge, which X cannot read past.
      {"PastTheEdge", 3000, 0, 640, 480, true, "QuilMeetingApp", {3000, 0, 200, 480}},
      // The application runs without a window shown: its monitor is the primary one.
      {"NoWindowShown", 100, 100, 640, 480, false, "QuilMeetingApp", {1920, 0, 1280, 1024}},
      // No application named: the primary monitor, not the first one.
      {"NoApplication", 100, 100, 640, 480, true, "", {1920, 0, 1280, 1024}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quil::testing::TestWindow window(display, "QuilMeetingApp", "Weekly meeting", c.x, c.y, c.width, c.height,
                                     c.mapped);
    ASSERT_TRUE(window.ok());
    auto area = capture_area(c.app_class);
    ASSERT_TRUE(area.has_value()) << area.error();
    EXPECT_EQ(area->x, c.filmed.x);
    EXPECT_EQ(area->y, c.filmed.y);
    EXPECT_EQ(area->width, c.filmed.width);
    EXPECT_EQ(area->height, c.filmed.height);
  }
}

TEST_F(MultiMonitorDesktop, AWindowOnTheSecondMonitorIsRecorded) {
  const auto filmed = film_window_on_second_monitor(2s);
  ASSERT_TRUE(filmed);
  const fs::path& file = *filmed;
  auto video = probe_media(file);
  ASSERT_TRUE(video.has_value());
  EXPECT_TRUE(video->has_video);
  // H.264 in 4:2:0, which every player plays (not the 4:4:4 of the screen's RGB).
  const std::string caps = demuxed_caps(file);
  EXPECT_NE(caps.find("video/x-h264"), std::string::npos) << caps;
  EXPECT_EQ(caps.find("4:4:4"), std::string::npos) << caps;
}

// The first and the last picture of an MP4 file, decoded to I420 at the
// recorder's size; none when it could not be read.
std::vector<std::vector<uint8_t>> first_and_last_pictures(const fs::path& file) {
  const fs::path raw = file.parent_path() / "pictures.yuv";
  const std::string command = "gst-launch-1.0 -q filesrc location='" + file.string() +
                              "' ! decodebin ! videoconvert ! video/x-raw,format=I420,width=1280,height=720 ! "
                              "filesink location='" + raw.string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return {};
  constexpr size_t kPicture = 1280 * 720 * 3 / 2;
  const uintmax_t size = size_of(raw);
  if (size < kPicture) return {};
  std::ifstream in(raw, std::ios::binary);
  std::vector<std::vector<uint8_t>> pictures(2, std::vector<uint8_t>(kPicture));
  in.read(reinterpret_cast<char*>(pictures[0].data()), std::streamsize(kPicture));
  in.seekg(std::streamoff(size / kPicture - 1) * std::streamoff(kPicture));
  in.read(reinterpret_cast<char*>(pictures[1].data()), std::streamsize(kPicture));
  if (!in) return {};
  return pictures;
}

TEST_F(MultiMonitorDesktop, TheVideoShowsTheWindowInItsShapeBetweenBlackBars) {
  // A white 640×480 window fills the picture's height: 960×720 from x 160.
  const auto filmed = film_window_on_second_monitor(1500ms);
  ASSERT_TRUE(filmed);
  const fs::path& file = *filmed;
  // The file names the colour matrix the picture was made with, so players
  // do not take 720p for BT.709.
  const std::string caps = demuxed_caps(file);
  EXPECT_NE(caps.find("colorimetry=(string)bt601"), std::string::npos) << caps;
  // The last picture was made in a reused buffer, whose bars were drawn once.
  const auto pictures = first_and_last_pictures(file);
  ASSERT_EQ(pictures.size(), 2u);
  for (size_t i = 0; i < pictures.size(); ++i) {
    const uint8_t* u = pictures[i].data() + 1280 * 720;
    const uint8_t* v = u + 640 * 360;
    for (int y : {4, 360, 715}) {
      SCOPED_TRACE(::testing::Message() << (i == 0 ? "first" : "last") << " picture, row " << y);
      const uint8_t* row = pictures[i].data() + y * 1280;
      for (int x : {0, 80, 150, 1130, 1200, 1279}) {
        EXPECT_NEAR(row[x], 16, 10) << "bar at " << x;
        EXPECT_NEAR(u[y / 2 * 640 + x / 2], 128, 6) << "bar at " << x;
      }
      for (int x : {172, 400, 640, 900, 1108}) {
        EXPECT_NEAR(row[x], 235, 10) << "window at " << x;
        EXPECT_NEAR(u[y / 2 * 640 + x / 2], 128, 6) << "window at " << x;
        EXPECT_NEAR(v[y / 2 * 640 + x / 2], 128, 6) << "window at " << x;
      }
    }
  }
}

}  // namespace
}  // namespace quil::screen_recorder
