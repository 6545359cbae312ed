// Imports in the real program: `quil --headless` with loopback stand-ins of
// the speech service and the notes model. A 3-minute MP3, an Ogg and an MP4
// with a sound track, made at test time and picked in the open dialog,
// each become a meeting that reaches "ready" with the stand-in's
// transcript; a damaged file is refused in Japanese and leaves no meeting.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "faults/quil_home.hpp"
#include "media_fixtures.hpp"
#include "support/eventually.hpp"
#include "support/headless_app.hpp"

namespace quil::imports {
namespace {

using namespace std::chrono_literals;
using testing::Media;

TEST(ImportInTheProgram, RecordingsBecomeReadyMeetingsAndADamagedFileNone) {
  if (!testing::have_gst_launch()) GTEST_SKIP() << "gst-launch-1.0 is needed";
  faults::QuilHome home;
  faults::PipelineServices services;
  const auto dir = home.home() / "files";
  std::filesystem::create_directories(dir);
  const std::vector<std::pair<Media, std::string>> files = {
      {Media::Mp3, "三分の会議.mp3"}, {Media::Ogg, "standup.ogg"}, {Media::Mp4, "review.mp4"}};
  std::string picked;
  for (const auto& [kind, name] : files) {
    ASSERT_TRUE(testing::make_media(kind, kind == Media::Mp3 ? 180 : 12, dir / name).has_value()) << name;
    picked += (dir / name).string() + "\n";
  }
  const auto damaged = dir / "damaged.mp3";
  {
    std::ofstream out(damaged, std::ios::binary);
    out << std::string(8192, '\x33');
  }
  picked += damaged.string();

  std::vector<std::string> env = {"HOME=" + home.home().string(), "XDG_DATA_HOME=" + (home.home() / "data").string(),
                                  "QUIL_HEADLESS_OPEN_PATHS=" + picked};
  for (auto& e : services.env()) env.push_back(e);
  auto quil = faults::start_quil(env);
  ASSERT_TRUE(quil.app);

  auto paths = faults::call_ok(quil, "plugin:dialog|open", {{"options", {{"multiple", true}}}});
  ASSERT_EQ(paths.size(), 4u);
  const auto started = std::chrono::steady_clock::now();
  auto results = faults::call_ok(quil, "import_recording", {{"paths", paths}});
  ASSERT_EQ(results.size(), 4u);
  std::cout << "import of four files answered in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
            << " ms\n";
  std::vector<std::string> ids;
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(results[i]["error"].is_null()) << results[i].dump();
    ids.push_back(results[i]["meeting_id"]);
  }
  EXPECT_TRUE(results[3]["meeting_id"].is_null());
  EXPECT_TRUE(std::string(results[3]["error"]).starts_with("音声変換に失敗しました: ")) << results[3].dump();

  for (const auto& id : ids) {
    EXPECT_TRUE(quil::testing::eventually([&] {
      auto meeting = faults::call_ok(quil, "get_meeting", {{"meetingId", id}});
      return meeting.is_object() && meeting["status"] == "ready";
    }, 120s)) << id << "\n" << quil.app->output();
    auto segments = faults::call_ok(quil, "get_segments_for_meeting", {{"meetingId", id}});
    ASSERT_FALSE(segments.empty()) << id;
    EXPECT_EQ(segments[0]["text"], faults::stand_in_utterances()[0]) << id;
    EXPECT_EQ(faults::call_ok(quil, "get_meeting", {{"meetingId", id}})["title"], faults::kStandInNotesTitle);
  }
  EXPECT_EQ(faults::call_ok(quil, "get_meeting", {{"meetingId", ids[0]}})["duration_sec"], 180);
  EXPECT_EQ(faults::call_ok(quil, "get_meetings", nlohmann::json::object()).size(), 3u) << "no meeting for the damaged file";
  // The path the dialog never returned is refused.
  auto other = faults::call_ok(quil, "import_recording", {{"paths", {(dir / "standup.ogg").string() + "x"}}});
  EXPECT_TRUE(std::string(other[0]["error"]).starts_with("このファイルは読み込めません")) << other.dump();
}

}  // namespace
}  // namespace quil::imports
