#include "app/env_files.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "support/app_data.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quil::app {
namespace {

struct ParseCase {
  const char* name;
  std::string text;
  EnvPairs expected;
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseEnvText : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseEnvText, ReadsTheSettingsOfOneFile) { EXPECT_EQ(parse_env_text(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Lines, ParseEnvText,
    ::testing::Values(
        ParseCase{"plain", "A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}},
        ParseCase{"export_prefix_and_quotes", "export TOKEN=\"abc def\"", {{"TOKEN", "abc def"}}},
        ParseCase{"comment_and_blank_lines", "# KEY=1\n\n   \n  # spaced comment=2\nC=3", {{"C", "3"}}},
        ParseCase{"no_equals_sign", "JUST_A_WORD\nexport ALONE\nD=4", {{"D", "4"}}},
        ParseCase{"split_at_first_equals", "URL=https://x.test/?a=b", {{"URL", "https://x.test/?a=b"}}},
        ParseCase{"trimmed_name_and_value", "  NAME  =   value  \t", {{"NAME", "value"}}},
        ParseCase{"every_outer_quote_removed_only", "Q=\"\"a \"inner\" b\"\"", {{"Q", "a \"inner\" b"}}},
        ParseCase{"single_quotes_and_escapes_kept", "S='x'\nE=a\\nb # not a comment",
                  {{"S", "'x'"}, {"E", "a\\nb # not a comment"}}},
        ParseCase{"spaces_inside_quotes_kept", "P=\" padded \"", {{"P", " padded "}}},
        ParseCase{"crlf_line_ends", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
        ParseCase{"empty_value", "EMPTY=\nQUOTED=\"\"", {{"EMPTY", ""}, {"QUOTED", ""}}},
        ParseCase{"empty_name_skipped", "=value\n  = x\nOK=1", {{"OK", "1"}}},
        ParseCase{"nul_skipped", std::string("BAD=a\0b\nGOOD=1", 14), {{"GOOD", "1"}}},
        ParseCase{"export_needs_its_space", "exportX=1", {{"exportX", "1"}}},
        ParseCase{"later_line_listed_after", "K=1\nK=2", {{"K", "1"}, {"K", "2"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoadEnvFiles, LaterFileAndLineWinOverEarlierOnesAndTheInheritedEnvironment) {
  quil::testing::TempDir dir;
  quil::testing::ScopedEnv env;
  env.set("QUIL_T_INHERITED", "from the parent");
  env.unset("QUIL_T_ONLY_LOCAL");
  env.unset("QUIL_T_SHARED");
  env.unset("QUIL_T_TWICE");
  quil::testing::write_file(dir.path() / ".env.soniox", "QUIL_T_SHARED=soniox\n");
  quil::testing::write_file(dir.path() / ".env.local",
                      "QUIL_T_SHARED=local\nQUIL_T_ONLY_LOCAL=kept\nQUIL_T_INHERITED=replaced\n");
  quil::testing::write_file(dir.path() / ".env", "QUIL_T_SHARED=dotenv\nQUIL_T_TWICE=first\nQUIL_T_TWICE=second\n");

  load_env_files(dir.path());

  EXPECT_STREQ(std::getenv("QUIL_T_SHARED"), "dotenv");
  EXPECT_STREQ(std::getenv("QUIL_T_ONLY_LOCAL"), "kept");
  EXPECT_STREQ(std::getenv("QUIL_T_INHERITED"), "replaced");
  EXPECT_STREQ(std::getenv("QUIL_T_TWICE"), "second");
}

std::vector<std::string> environment_entries() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  std::sort(entries.begin(), entries.end());
  return entries;
}

TEST(LoadEnvFiles, AFolderWithoutTheFilesLeavesTheEnvironmentAsItWas) {
  quil::testing::TempDir dir;
  quil::testing::write_file(dir.path() / ".envrc", "QUIL_T_OTHER_FILE=1\n");
  auto before = environment_entries();
  load_env_files(dir.path() / "missing");
  load_env_files(dir.path());
  EXPECT_EQ(environment_entries(), before);
}

}  // namespace
}  // namespace quil::app
