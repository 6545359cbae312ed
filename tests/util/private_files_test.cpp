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

}  // namespace
}  // namespace quil::util
