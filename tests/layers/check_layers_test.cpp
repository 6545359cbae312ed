// The layer check (scripts/check-layers): the real tree keeps to
// src/layers.txt, and the check catches every include that points up the
// list or sideways.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "support/temp_dir.hpp"

namespace quil::layers_check {
namespace {

namespace fs = std::filesystem;

// The checkout, which the test run names (QUIL_TEST_SOURCE_DIR).
fs::path source_dir() {
  const char* dir = std::getenv("QUIL_TEST_SOURCE_DIR");
  return dir != nullptr ? fs::path(dir) : fs::path();
}

struct Outcome {
  int status = -1;
  std::string output;
};

Outcome check(const fs::path& src) {
  const std::string command = "'" + (source_dir() / "scripts" / "check-layers").string() + "' '" + src.string() + "' 2>&1";
  Outcome out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.output.append(buffer, n);
  const int raw = ::pclose(pipe);
  out.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

TEST(Layers, TheSourceTreeKeepsToItsList) {
  ASSERT_FALSE(source_dir().empty()) << "QUIL_TEST_SOURCE_DIR is not set";
  const Outcome out = check(source_dir() / "src");
  EXPECT_EQ(out.status, 0) << out.output;
}

struct Case {
  const char* file;
  const char* include;
  bool allowed;
  const char* says;  // part of the report when refused
};

// Each case alone in a tree under the list: the include stands on the file's
// third line, after a system include and a bare one the check passes over.
void expect_cases(const char* list, std::span<const Case> cases) {
  for (const Case& c : cases) {
    testing::TempDir dir;
    const fs::path src = dir.path() / "src";
    write(src / "layers.txt", list);
    write(src / c.file, std::string("#include <vector>\n#include \"pch.hpp\"\n  #  include \"") + c.include + "\"\n");
    const Outcome out = check(src);
    EXPECT_EQ(out.status == 0, c.allowed) << c.file << " -> " << c.include << ": " << out.output;
    if (!c.allowed) {
      EXPECT_NE(out.output.find(std::string("src/") + c.file + ":3:"), std::string::npos) << out.output;
      EXPECT_NE(out.output.find(c.says), std::string::npos) << out.output;
    }
  }
}

TEST(Layers, RefusesIncludesThatPointUpOrSideways) {
  const Case cases[] = {
      {"db/search.cpp", "db/sqlite.hpp", true, ""},                 // its own folder
      {"db/sqlite.cpp", "db/search.hpp", true, ""},                 // its own folder, either way
      {"db/sqlite.cpp", "feat_a/x.hpp", false, "on a higher layer"},  // the floor reaching up
      {"feat_a/x.cpp", "util/u.hpp", true, ""},
      {"feat_a/x.cpp", "feat_a/z.hpp", true, ""},                   // its own folder
      {"feat_a/x.cpp", "feat_b/y.hpp", false, "beside it"},         // another folder on the same line
      {"util/u.cpp", "top/t.hpp", false, "on a higher layer"},
      {"top/t.cpp", "feat_a/x.hpp", true, ""},
      {"top/t.cpp", "db/sqlite.hpp", true, ""},
      {"odd/q.cpp", "util/u.hpp", false, "folder odd is not listed"},
      {"feat_a/x.cpp", "odd/q.hpp", false, "whose folder is not listed"},
  };
  expect_cases("# bottom first\nutil\ndb\nfeat_a feat_b  # two modules side by side\n\ntop\n", cases);
}

// A new feature folder needs no line of its own: it sits on the "*" line,
// above everything it uses and below what assembles the program.
TEST(Layers, AFolderTheListDoesNotNameSitsOnTheStarLine) {
  const Case cases[] = {
      {"new_feat/x.cpp", "db/sqlite.hpp", true, ""},
      {"new_feat/x.cpp", "new_feat/y.hpp", true, ""},
      {"top/t.cpp", "new_feat/x.hpp", true, ""},
      {"db/sqlite.cpp", "new_feat/x.hpp", false, "on a higher layer"},
      {"new_feat/x.cpp", "top/t.hpp", false, "on a higher layer"},
      {"new_feat/x.cpp", "other_feat/y.hpp", false, "beside it"},  // two unnamed folders
      {"new_feat/x.cpp", "feat_a/y.hpp", false, "beside it"},      // a named folder on the star line
  };
  expect_cases("util\ndb\nfeat_a *\ntop\n", cases);
  testing::TempDir dir;
  write(dir.path() / "src" / "layers.txt", "util\n*\ndb\n*\n");
  write(dir.path() / "src" / "db" / "a.cpp", "#include \"util/u.hpp\"\n");
  EXPECT_NE(check(dir.path() / "src").output.find("* is listed twice"), std::string::npos);
}

// A file on a line of its own would take its layer from its name, not its
// folder; the list names folders only.
TEST(Layers, RefusesAListEntryThatNamesAFile) {
  testing::TempDir dir;
  const fs::path src = dir.path() / "src";
  write(src / "layers.txt", "util\ndb/sqlite\ndb\n");
  write(src / "db/search.cpp", "#include \"util/u.hpp\"\n");
  const Outcome out = check(src);
  EXPECT_NE(out.status, 0) << out.output;
  EXPECT_NE(out.output.find("db/sqlite names a file"), std::string::npos) << out.output;
}

// The real list keeps the store's floor below the meeting records: an include
// planted in db/ that reaches up into meetings/ is refused.
TEST(Layers, TheRealListRefusesThePlantedUpwardInclude) {
  ASSERT_FALSE(source_dir().empty()) << "QUIL_TEST_SOURCE_DIR is not set";
  testing::TempDir dir;
  const fs::path src = dir.path() / "src";
  fs::create_directories(src);
  fs::copy_file(source_dir() / "src" / "layers.txt", src / "layers.txt");
  write(src / "meetings/m.cpp", "#include \"db/sqlite.hpp\"\n");
  EXPECT_EQ(check(src).status, 0) << check(src).output;
  write(src / "db/planted.cpp", "#include \"meetings/meetings.hpp\"\n");
  const Outcome out = check(src);
  EXPECT_NE(out.status, 0);
  EXPECT_NE(out.output.find("src/db/planted.cpp:1: includes meetings/meetings.hpp, which is on a higher layer"),
            std::string::npos)
      << out.output;
}

TEST(Layers, AMissingOrDoubledListIsAnError) {
  testing::TempDir dir;
  const fs::path src = dir.path() / "src";
  write(src / "util/u.cpp", "#include \"util/u.hpp\"\n");
  EXPECT_EQ(check(src).status, 2);
  write(src / "layers.txt", "util\ndb\nutil\n");
  const Outcome out = check(src);
  EXPECT_NE(out.status, 0);
  EXPECT_NE(out.output.find("util is listed twice"), std::string::npos) << out.output;
}

}  // namespace
}  // namespace quil::layers_check
