#include "recordings/folders.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/app_data.hpp"
#include "support/temp_dir.hpp"

namespace quil::recordings {
namespace {

namespace fs = std::filesystem;
using quil::testing::AppDataDir;
using quil::testing::present;
using quil::testing::read_file;
using quil::testing::write_file;

class Folders : public ::testing::Test {
 protected:
  fs::path recordings() const { return app_.recordings_dir(); }
  fs::path video() const { return app_.video_dir(); }

  AppDataDir app_;
  quil::testing::TempDir outside_;  // a folder of the user's, not the application's
};

TEST_F(Folders, LieInsideTheApplicationDataFolder) {
  RecordingFolders folders(fs::path("/data/quil"));
  EXPECT_TRUE(folders.resolved());
  EXPECT_EQ(folders.recordings_dir(), fs::path("/data/quil/recordings"));
  EXPECT_EQ(folders.video_dir(), fs::path("/data/quil/recordings/video"));
  EXPECT_FALSE(RecordingFolders().resolved());
  EXPECT_FALSE(RecordingFolders(fs::path()).resolved());
}

TEST_F(Folders, OnlyFilesDirectlyInTheTwoFoldersMayBeRemoved) {
  fs::create_directories(video() / "quarantine");
  struct Case {
    fs::path path;
    std::string refusal;  // "" when allowed
  };
  const Case cases[] = {
      {recordings() / "m1.wav", ""},
      {video() / "m1.mp4", ""},
      {recordings() / "never-written.wav", ""},  // its removal reports the system's error
      {video() / ".." / "m1.wav", ""},            // still the recordings folder
      {app_.path() / "quil.db", "outside the recordings folders"},
      {video() / "quarantine" / "m1.video-only.mp4", "outside the recordings folders"},
      {video() / ".." / ".." / "quil.db", "outside the recordings folders"},
      {outside_.path() / "notes.txt", "outside the recordings folders"},
      {recordings() / "..", "outside the recordings folders"},
      {fs::path("m1.wav"), "outside the recordings folders"},  // relative to wherever the process runs
  };
  for (const auto& c : cases) {
    auto checked = check_removable(app_.folders(), c.path);
    EXPECT_EQ(checked ? "" : checked.error(), c.refusal) << c.path;
  }
  EXPECT_EQ(check_removable(RecordingFolders(), recordings() / "m1.wav").error(), "outside the recordings folders");
}

TEST_F(Folders, RemovesAFileAndReportsTheSystemsErrorForAMissingOne) {
  const fs::path wav = write_file(recordings() / "m1.wav");
  ASSERT_TRUE(remove_file(app_.folders(), wav));
  EXPECT_FALSE(present(wav));
  auto again = remove_file(app_.folders(), wav);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Failed to delete " + wav.string() + ": No such file or directory");
}

TEST_F(Folders, NeverRemovesAFolder) {
  auto removed = remove_file(app_.folders(), video());
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "Failed to delete " + video().string() + ": Is a directory");
  EXPECT_TRUE(fs::is_directory(video()));
}

TEST_F(Folders, ALinkInsideIsNeitherFollowedNorRemoved) {
  const fs::path target = write_file(outside_.path() / "private.wav", "the user's own file");
  const fs::path link = recordings() / "m1.wav";
  fs::create_symlink(target, link);
  auto removed = remove_file(app_.folders(), link);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "Failed to delete " + link.string() + ": a symbolic link is not followed");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(target), "the user's own file");

  fs::create_symlink(outside_.path() / "gone.wav", recordings() / "dangling.wav");  // a link to nothing counts too
  EXPECT_EQ(check_removable(app_.folders(), recordings() / "dangling.wav").error(), "a symbolic link is not followed");
}

TEST_F(Folders, AFolderLinkedInsideLeadsOutside) {
  const fs::path target = write_file(outside_.path() / "private.wav", "the user's own file");
  fs::create_directory_symlink(outside_.path(), recordings() / "linked");
  auto removed = remove_file(app_.folders(), recordings() / "linked" / "private.wav");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "Failed to delete " + (recordings() / "linked" / "private.wav").string() +
                                 ": outside the recordings folders");
  EXPECT_EQ(read_file(target), "the user's own file");
}

TEST_F(Folders, RecordingsFolderMovedBehindALinkStillCounts) {
  // The user moved the recordings elsewhere and left a link in their place.
  const fs::path moved = outside_.path() / "moved-recordings";
  fs::create_directories(moved / "video");
  quil::testing::TempDir app_data;
  fs::create_directory_symlink(moved, app_data.path() / "recordings");
  RecordingFolders folders(app_data.path());
  const fs::path wav = write_file(moved / "m1.wav");
  ASSERT_TRUE(remove_file(folders, folders.recordings_dir() / "m1.wav"));
  EXPECT_FALSE(present(wav));
  const fs::path mp4 = write_file(moved / "video" / "m1.mp4");
  ASSERT_TRUE(remove_file(folders, mp4));  // named by its real place, as a stored path may be
  EXPECT_FALSE(present(mp4));
}

// Playback opens only regular files directly in the folders, never through
// a link, never one with a second name elsewhere, and never waits on what
// is not a file.
TEST_F(Folders, OpensOnlyRegularFilesInsideForReading) {
  const fs::path wav = write_file(recordings() / "m1.wav", "RIFF....WAVE");
  write_file(outside_.path() / "private.wav", "the user's own file");
  fs::create_symlink(outside_.path() / "private.wav", recordings() / "link.wav");
  ASSERT_EQ(::mkfifo((recordings() / "pipe.wav").c_str(), 0600), 0);
  write_file(outside_.path() / "elsewhere.wav", "RIFF of another file");
  fs::create_hard_link(outside_.path() / "elsewhere.wav", recordings() / "hard.wav");
  fs::create_directory_symlink(outside_.path(), recordings() / "linked");
  struct Case {
    fs::path path;
    std::string refusal;  // "" when it opens
    ErrorKind kind = ErrorKind::NotPermitted;
  };
  const Case cases[] = {
      {wav, ""},
      {video() / ".." / "m1.wav", ""},
      {outside_.path() / "private.wav", "outside the recordings folders"},
      {recordings() / ".." / "quil.db", "outside the recordings folders"},
      {recordings() / "..", "outside the recordings folders"},
      {recordings() / "link.wav", "a symbolic link is not followed"},
      {video(), "not a regular file"},
      {recordings() / "pipe.wav", "not a regular file"},
      {recordings() / "missing.wav", "No such file or directory", ErrorKind::NotFound},
      {recordings() / "hard.wav", "a file with more than one link is not read"},
      {recordings() / "linked" / "elsewhere.wav", "outside the recordings folders"},
  };
  for (const Case& c : cases) {
    auto fd = open_for_reading(app_.folders(), c.path);
    if (fd) {
      char head[4] = {};
      EXPECT_EQ(::read(*fd, head, 4), 4) << c.path;
      ::close(*fd);
    } else {
      EXPECT_EQ(fd.error().kind, c.kind) << c.path;
    }
    EXPECT_EQ(fd ? "" : fd.error().text(), c.refusal) << c.path;
    // What is read without being opened here (a file handed to a speech
    // service) passes the same checks; a missing one is left to its reader.
    auto readable = check_readable(app_.folders(), c.path);
    EXPECT_EQ(readable ? "" : readable.error(), c.path.filename() == "missing.wav" ? "" : c.refusal) << c.path;
  }
  EXPECT_EQ(open_for_reading(RecordingFolders(), wav).error().text(), "outside the recordings folders");
}

}  // namespace
}  // namespace quil::recordings
