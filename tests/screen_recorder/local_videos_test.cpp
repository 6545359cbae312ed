#include "screen_recorder/local_videos.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/app_data.hpp"

namespace quil::screen_recorder {
namespace {

namespace fs = std::filesystem;

constexpr const char* kId = "0b5e9c1a-2f4d-4c6b-8a3e-7d9f1e2c3b4a";

void put_file(const fs::path& path, size_t bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'v');
}

struct RefusedId {
  const char* name;
  std::string meeting_id;
};

class VideoPathRefusal : public ::testing::TestWithParam<RefusedId> {
 protected:
  quil::testing::AppDataDir app_;
};

// Ids from a page name no file unless they are UUIDs: nothing outside the
// video folder is removed, revealed or written.
TEST_P(VideoPathRefusal, AMeetingIdThatIsNoUuidNamesNoFile) {
  const fs::path outside = app_.path() / "x.mp4";
  put_file(outside, 10);
  put_file(app_.video_dir() / "keep.mp4", 10);
  const std::string& id = GetParam().meeting_id;
  const CommandError refused{ErrorKind::InvalidInput, std::string(kInvalidMeetingId)};
  EXPECT_EQ(meeting_video_file(app_.folders(), id, ".mp4").error(), refused);
  EXPECT_EQ(delete_video_recording(app_.folders(), id).error(), refused);
  EXPECT_EQ(reveal_video_in_file_manager(app_.folders(), id).error(), refused);
  EXPECT_EQ(start_screen_recording(app_.folders(), id, "", 0, false).error(), refused);
  EXPECT_EQ(stop_screen_recording(app_.folders(), id).error(), refused);
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(app_.video_dir() / "keep.mp4"));
}

INSTANTIATE_TEST_SUITE_P(Cases, VideoPathRefusal,
                         ::testing::Values(RefusedId{"ParentFolder", "../x"}, RefusedId{"Absolute", "/tmp/x"},
                                           RefusedId{"AbsoluteUuidLike", "/0b5e9c1a-2f4d-4c6b-8a3e-7d9f1e2c3b4a"},
                                           RefusedId{"NotUuid", "m1"}, RefusedId{"Empty", ""},
                                           RefusedId{"UuidWithSuffix", std::string(kId) + "/../../x"},
                                           RefusedId{"UuidWithNul", std::string(kId) + std::string(1, '\0')}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VideoFolderLinks, ASymbolicLinkInTheVideoFolderIsNeitherFollowedNorRemoved) {
  quil::testing::AppDataDir app;
  const fs::path target = app.path() / "elsewhere.mp4";
  put_file(target, 10);
  fs::create_directories(app.video_dir());
  const fs::path link = app.video_dir() / (std::string(kId) + ".mp4");
  fs::create_symlink(target, link);
  auto deleted = delete_video_recording(app.folders(), kId);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_NE(deleted.error().text().find("symbolic link"), std::string::npos) << deleted.error();
  EXPECT_EQ(deleted.error().kind, ErrorKind::NotPermitted);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(target));
}

TEST(LocalVideos, ADeletedVideoLeavesItsIntermediatesAndAMissingOneIsNoError) {
  quil::testing::AppDataDir app;
  const fs::path dir = app.video_dir();
  put_file(dir / (std::string(kId) + ".mp4"), 10);
  put_file(dir / (std::string(kId) + ".video-only.mp4"), 10);
  put_file(dir / (std::string(kId) + ".ocr-names.jsonl"), 10);
  ASSERT_TRUE(delete_video_recording(app.folders(), kId).has_value());
  EXPECT_FALSE(fs::exists(dir / (std::string(kId) + ".mp4")));
  EXPECT_TRUE(fs::exists(dir / (std::string(kId) + ".video-only.mp4")));
  EXPECT_TRUE(fs::exists(dir / (std::string(kId) + ".ocr-names.jsonl")));
  EXPECT_TRUE(delete_video_recording(app.folders(), kId).has_value());
}

TEST(LocalVideos, TheListHoldsFinalVideosOnlyWhileTheTotalCountsEveryFile) {
  quil::testing::AppDataDir app;
  EXPECT_TRUE(list_video_recordings(app.folders())->empty()) << "no folder yet";
  EXPECT_EQ(get_video_storage_bytes(app.folders()), 0u);
  const fs::path dir = app.video_dir();
  put_file(dir / "a.mp4", 100);
  put_file(dir / "a.video-only.mp4", 20);
  put_file(dir / "a.ocr-names.jsonl", 3);
  put_file(dir / "b.MP4", 4);
  auto videos = list_video_recordings(app.folders());
  ASSERT_TRUE(videos.has_value());
  ASSERT_EQ(videos->size(), 1u);
  EXPECT_EQ((*videos)[0].meeting_id, "a");
  EXPECT_EQ((*videos)[0].size_bytes, 100u);
  EXPECT_EQ((*videos)[0].path, (dir / "a.mp4").string());
  EXPECT_EQ(get_video_storage_bytes(app.folders()), 127u);
}

TEST(LocalVideos, StopWithNothingRecordingAnswersTheVideoOnlyPath) {
  quil::testing::AppDataDir app;
  auto path = stop_screen_recording(app.folders(), kId);
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(*path, (app.video_dir() / (std::string(kId) + ".video-only.mp4")).string());
}

}  // namespace
}  // namespace quil::screen_recorder
