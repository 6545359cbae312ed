// The layer check (scripts/check-layers): the real tree keeps to
// src/layers.txt, and the check catches every include that points up the
// list or sideways.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

TEST(Layers, RefusesIncludesThatPointUpOrSideways) {
  const Case cases[] = {
      {"db/search.cpp", "db/sqlite.hpp", true, ""},                 // a folder's floor, from above it
      {"db/sqlite.cpp", "db/search.hpp", false, "on a higher layer"},  // the floor reaching up its own folder
      {"feat_a/x.cpp", "util/u.hpp", true, ""},
      {"feat_a/x.cpp", "feat_a/z.hpp", true, ""},                   // its own folder
      {"feat_a/x.cpp", "feat_b/y.hpp", false, "beside it"},         // another folder on the same line
      {"util/u.cpp", "top/t.hpp", false, "on a higher layer"},
      {"top/t.cpp", "feat_a/x.hpp", true, ""},
      {"top/t.cpp", "db/sqlite.hpp", true, ""},
      {"odd/q.cpp", "util/u.hpp", false, "folder odd is not listed"},
      {"feat_a/x.cpp", "odd/q.hpp", false, "whose folder is not listed"},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const fs::path src = dir.path() / "src";
    write(src / "layers.txt", "# bottom first\nutil\ndb/sqlite\ndb\nfeat_a feat_b  # two modules side by side\n\ntop\n");
    write(src / c.file, std::string("#include <vector>\n#include \"pch.hpp\"\n  #  include \"") + c.include + "\"\n");
    const Outcome out = check(src);
    EXPECT_EQ(out.status == 0, c.allowed) << c.file << " -> " << c.include << ": " << out.output;
    if (!c.allowed) {
      EXPECT_NE(out.output.find(std::string("src/") + c.file + ":3:"), std::string::npos) << out.output;
      EXPECT_NE(out.output.find(c.says), std::string::npos) << out.output;
    }
  }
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
