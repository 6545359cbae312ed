#include "screen_recorder/video_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/app_data.hpp"
#include "support/temp_dir.hpp"

namespace quil::screen_recorder {
namespace {

namespace fs = std::filesystem;
using quil::testing::AppDataDir;
using quil::testing::present;
using quil::testing::write_file;

const std::vector<std::string> kSidecars = {".video-offset.txt", ".ocr-names.jsonl", ".screen-text.jsonl",
                                            ".video-stats.txt"};

class VideoFiles : public ::testing::Test {
 protected:
  // Every file the recorder may leave for a meeting, plus the quarantine.
  void write_all(const std::string& id) {
    for (std::string suffix : {".mp4", ".video-only.mp4"}) write_file(app_.video_dir() / (id + suffix));
    for (const auto& suffix : kSidecars) write_file(app_.video_dir() / (id + suffix));
    fs::create_directories(app_.video_dir() / "quarantine");
    write_file(app_.video_dir() / "quarantine" / (id + ".video-only.mp4"));
  }
  std::vector<std::string> left_of(const std::string& id) {
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(app_.video_dir())) {
      std::string name = entry.path().filename().string();
      if (entry.is_regular_file() && name.starts_with(id + ".")) {
        left.push_back(fs::relative(entry.path(), app_.video_dir()).string());
      }
    }
    std::sort(left.begin(), left.end());
    return left;
  }

  AppDataDir app_;
};

TEST_F(VideoFiles, RemovesTheMeetingsVideosAndSidecarsOnly) {
  write_all("m1");
  write_all("m10");
  delete_local_video_files(app_.folders(), "m1");
  EXPECT_EQ(left_of("m1"), std::vector<std::string>{"quarantine/m1.video-only.mp4"});
  EXPECT_EQ(left_of("m10").size(), 7u);
  delete_local_video_files(app_.folders(), "m1");  // nothing left to remove is no failure
}

TEST_F(VideoFiles, SidecarsGoFromTheFolderGiven) {
  write_all("m1");
  delete_sidecar_files(app_.folders(), app_.video_dir(), "m1");
  EXPECT_EQ(left_of("m1"), (std::vector<std::string>{"m1.mp4", "m1.video-only.mp4", "quarantine/m1.video-only.mp4"}));
}

TEST_F(VideoFiles, AMeetingIdCannotNameAFileElsewhere) {
  const fs::path audio = write_file(app_.recordings_dir() / "m1.mp4");  // what "../m1" would reach
  const fs::path own = write_file(app_.path() / "m1.video-stats.txt");
  delete_local_video_files(app_.folders(), "../m1");
  delete_local_video_files(app_.folders(), "../../m1");
  delete_local_video_files(app_.folders(), "");
  EXPECT_TRUE(present(audio));
  EXPECT_TRUE(present(own));
}

TEST_F(VideoFiles, AFolderOutsideTheRecordingsIsLeftAlone) {
  quil::testing::TempDir elsewhere;
  for (const auto& suffix : kSidecars) write_file(elsewhere.path() / ("m1" + suffix));
  delete_sidecar_files(app_.folders(), elsewhere.path(), "m1");
  for (const auto& suffix : kSidecars) EXPECT_TRUE(present(elsewhere.path() / ("m1" + suffix))) << suffix;
}

TEST_F(VideoFiles, UnresolvedFoldersRemoveNothing) {
  write_all("m1");
  const auto cwd = fs::current_path();
  fs::current_path(app_.video_dir());  // where relative names would land
  delete_local_video_files(recordings::RecordingFolders(), "m1");
  fs::current_path(cwd);
  EXPECT_EQ(left_of("m1").size(), 7u);
}

}  // namespace
}  // namespace quil::screen_recorder
