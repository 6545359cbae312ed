#include "util/private_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/app_data.hpp"
#include "support/temp_dir.hpp"

namespace quil::util {
namespace {

namespace fs = std::filesystem;

using quil::testing::mode_of;

TEST(RestrictToOwner, BringsFoldersTo0700AndFilesTo0600) {
  quil::testing::TempDir dir;
  struct Case {
    const char* name;
    bool folder;
    unsigned before;
    unsigned after;
  };
  const Case cases[] = {
      {"folder 0755", true, 0755, 0700}, {"folder 0777", true, 0777, 0700}, {"folder 0700", true, 0700, 0700},
      {"file 0644", false, 0644, 0600},  {"file 0666", false, 0666, 0600},  {"file 0400", false, 0400, 0600},
      {"file 0600", false, 0600, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = dir.path() / c.name;
    if (c.folder) {
      fs::create_directory(path);
    } else {
      std::ofstream(path) << "x";
    }
    ::chmod(path.c_str(), c.before);
    ASSERT_TRUE(restrict_to_owner(path).has_value());
    EXPECT_EQ(mode_of(path), c.after);
  }
  EXPECT_TRUE(restrict_to_owner(dir.path() / "missing").has_value());
}

TEST(RestrictToOwner, LeavesALinkAndWhatItNamesAlone) {
  quil::testing::TempDir dir;
  fs::path target = dir.path() / "shared.txt";
  std::ofstream(target) << "x";
  ::chmod(target.c_str(), 0644);
  fs::create_symlink(target, dir.path() / "link");
  auto done = restrict_to_owner(dir.path() / "link");
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), (dir.path() / "link").string() + ": a symbolic link is not followed");
  EXPECT_EQ(mode_of(target), 0644u);
}

TEST(PrivateWriteLeftovers, OnlyTheTemporariesOfCutShortWritesGo) {
  quil::testing::TempDir dir;
  ASSERT_TRUE(write_private_file(dir.path() / "m1.spkdom.json", "{}"));
  // What a write cut short leaves, beside names that only look alike.
  const std::vector<std::string> left = {".m1.spkdom.json.sZgE48", ".m2.wav.A1b2C3"};
  const std::vector<std::string> kept = {"m1.spkdom.json", ".hidden", ".m1.json.abc", ".m1.json.ab-cd_",
                                         "m1.json.Ab12Cd", ".XXXXXX"};
  for (const auto& name : left) std::ofstream(dir.path() / name) << "part";
  for (const auto& name : kept) {
    if (!fs::exists(dir.path() / name)) std::ofstream(dir.path() / name) << "kept";
  }
  fs::create_directory(dir.path() / ".folder.Ab12Cd");
  EXPECT_EQ(remove_private_write_leftovers(dir.path()), left.size());
  for (const auto& name : left) EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
  EXPECT_TRUE(fs::is_directory(dir.path() / ".folder.Ab12Cd"));
  EXPECT_EQ(remove_private_write_leftovers(dir.path() / "missing"), 0u);
}

}  // namespace
}  // namespace quil::util
