// The screen recorder's and the cloud videos' refusals reach the page with
// their kind, through the application's dispatcher: a meeting id that names
// no file is the page's input, a file the video folder may not touch and a
// move to the cloud without a sign-in are not permitted, the store's broken
// lock is storage.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "screen_recorder/commands.hpp"
#include "screen_recorder/video_cloud_commands.hpp"
#include "support/app_data.hpp"
#include "support/broken_lock.hpp"
#include "support/refusal_kinds.hpp"
#include "support/sql.hpp"

namespace quil::screen_recorder {
namespace {

constexpr const char* kLinkedVideoId = "0b5e9c1a-2f4d-4c6b-8a3e-7d9f1e2c3b4a";

TEST(ScreenRecorderRefusalKinds, EachRefusalCarriesItsKind) {
  quil::testing::AppDataDir data;
  shell::App app;
  app.paths().app_data = data.path();
  app.manage_new<db::DbState>(quil::testing::open_store(data.path()));
  register_commands(app.commands());
  register_video_cloud_commands(app.commands());
  // A link in the video folder where a meeting's video would be.
  std::filesystem::create_directories(data.video_dir());
  std::ofstream(data.path() / "elsewhere.mp4") << "x";
  std::filesystem::create_symlink(data.path() / "elsewhere.mp4", data.video_dir() / (std::string(kLinkedVideoId) + ".mp4"));

  std::vector<quil::testing::RefusalCase> cases;
  for (const char* cmd : {"stop_screen_recording", "reveal_video_in_finder", "delete_video_recording"}) {
    cases.push_back({std::string(cmd) + ": a path for an id", cmd, {{"meetingId", "../x"}}, ErrorKind::InvalidInput});
  }
  cases.push_back({"start: a path for an id", "start_screen_recording", {{"meetingId", "../x"}, {"bundleId", ""}},
                   ErrorKind::InvalidInput});
  cases.push_back({"delete: a link in the video folder", "delete_video_recording", {{"meetingId", kLinkedVideoId}},
                   ErrorKind::NotPermitted});
  cases.push_back({"move to the cloud, signed out", "migrate_local_videos_to_cloud", nlohmann::json::object(),
                   ErrorKind::NotPermitted});
  quil::testing::expect_refusal_kinds(app, cases);
  EXPECT_TRUE(std::filesystem::exists(data.path() / "elsewhere.mp4"));

  quil::testing::break_lock(*app.try_state<db::DbState>());
  quil::testing::expect_refusal_kinds(
      app, {{"a broken store lock", "get_video_info", {{"meetingId", kLinkedVideoId}}, ErrorKind::Storage}});
}

}  // namespace
}  // namespace quil::screen_recorder
