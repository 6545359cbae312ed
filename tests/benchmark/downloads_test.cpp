// Saving exports into a Downloads folder: which names are taken, that
// nothing is ever overwritten or written through a link, and the bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "benchmark/downloads.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quil::benchmark {
namespace {

std::string downloads_read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class SaveToDownloads : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return home_.path() / "Downloads"; }
  quil::testing::TempDir home_;
};

TEST_F(SaveToDownloads, TheFileNameTable) {
  struct Name {
    std::string name;
    bool taken;
  };
  const Name names[] = {
      {"report.md", true},       {".hidden", true},       {"日本語 レポート 2026.md", true}, {"a..b", true},
      {"", false},               {".", false},            {"..", false},                    {"a/b.md", false},
      {"/etc/passwd", false},    {"..\\x.md", false},     {"sub\\file", false},             {std::string("a\0b", 3), false},
  };
  for (const Name& n : names) {
    auto saved = save_into_folder(folder(), n.name, "x");
    EXPECT_EQ(saved.has_value(), n.taken) << n.name;
    if (n.taken) {
      EXPECT_EQ(*saved, (folder() / n.name).string());
    } else {
      EXPECT_TRUE(saved.error().text().starts_with("invalid filename: ")) << saved.error();
    }
  }
  EXPECT_EQ(save_into_folder(folder(), std::string("a\0b", 3), "x").error().text(), "invalid filename: a\\0b");
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "etc"));
}

// Names built from calendar titles and crawled text: a character that
// hides what the name is (an override that shows "\u202etxt.exe" as
// "exe.txt", a line break, a control) is never written into a name.
TEST_F(SaveToDownloads, ControlAndBidirectionalCharactersNeverReachTheName) {
  struct Case {
    std::string given;
    std::string saved_as;
  } cases[] = {
      {"\u202etxt.exe", "_txt.exe"},
      {"line\nbreak.txt", "line_break.txt"},
      {"cr\rtab\t.md", "cr_tab_.md"},
      {"bell\x07 del\x7f.md", "bell_ del_.md"},
      {"c1\u0085\u009b.md", "c1__.md"},
      {"\u200e\u200fmarks\u061c.md", "__marks_.md"},
      {"\u202a\u202b\u202c\u202d embed.md", "____ embed.md"},
      {"\u2066\u2067\u2068\u2069iso.md", "____iso.md"},
      {"週次定例\u2069（議事録）.md", "週次定例_（議事録）.md"},
      {"zero\u200bwidth.md", "zero\u200bwidth.md"},
  };
  for (const Case& c : cases) {
    auto saved = save_into_folder(folder(), c.given, "x");
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(*saved, (folder() / c.saved_as).string());
    EXPECT_EQ(downloads_read(folder() / c.saved_as), "x");
  }
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder())) {
    ++files;
    const std::string name = entry.path().filename().string();
    for (unsigned char b : name) EXPECT_GE(b, 0x20) << name;
    EXPECT_EQ(name.find("\u202e"), std::string::npos) << name;
  }
  EXPECT_EQ(files, std::size(cases));
}

TEST_F(SaveToDownloads, ASecondSaveUnderTheSameNameTakesTheNextFreeName) {
  auto first = save_into_folder(folder(), "report.md", "一回目");
  auto second = save_into_folder(folder(), "report.md", "二回目");
  auto third = save_into_folder(folder(), "report.md", "三回目");
  auto dotted = save_into_folder(folder(), ".env", "a");
  auto dotted_again = save_into_folder(folder(), ".env", "b");
  ASSERT_TRUE(first && second && third && dotted && dotted_again);
  EXPECT_EQ(*second, (folder() / "report (2).md").string());
  EXPECT_EQ(*third, (folder() / "report (3).md").string());
  EXPECT_EQ(*dotted_again, (folder() / ".env (2)").string());
  EXPECT_EQ(downloads_read(*first), "一回目");
  EXPECT_EQ(downloads_read(*second), "二回目");
}

TEST_F(SaveToDownloads, ALinkPlantedUnderTheNameIsNeverWrittenThrough) {
  std::filesystem::create_directories(folder());
  const auto target = home_.path() / "outside.txt";
  std::ofstream(target) << "keep";
  std::filesystem::create_symlink(target, folder() / "report.md");
  std::filesystem::create_symlink(home_.path() / "absent.txt", folder() / "dangling.md");
  auto saved = save_into_folder(folder(), "report.md", "new");
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(*saved, (folder() / "report (2).md").string());
  EXPECT_EQ(downloads_read(target), "keep");
  auto dangling = save_into_folder(folder(), "dangling.md", "new");
  ASSERT_TRUE(dangling.has_value()) << dangling.error();
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "absent.txt"));
}

TEST_F(SaveToDownloads, TheFolderIsMadeWhenMissingAndTheBytesAreKeptExactly) {
  ASSERT_FALSE(std::filesystem::exists(folder()));
  auto bom = save_into_folder(folder(), "bom.bin", std::string("\xEF\xBB\xBF", 3));
  auto empty = save_into_folder(folder(), "empty.txt", "");
  ASSERT_TRUE(bom && empty);
  EXPECT_EQ(downloads_read(*bom), std::string("\xEF\xBB\xBF", 3));
  EXPECT_EQ(std::filesystem::file_size(*empty), 0u);
  struct stat info {};
  ASSERT_EQ(::stat(folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(bom->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SaveToDownloads, TheHomeFolderComesFromTheEnvironment) {
  quil::testing::ScopedEnv env;
  env.set("HOME", home_.path().string());
  auto saved = save_to_downloads("note.md", "# メモ\n");
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(*saved, (folder() / "note.md").string());
  env.unset("HOME");
  EXPECT_EQ(save_to_downloads("note.md", "x").error().text(), "HOME env not set: environment variable not found");
  EXPECT_EQ(save_to_downloads("", "x").error().text(), "invalid filename: ");
}

}  // namespace
}  // namespace quil::benchmark
