// The entry of the test program that holds the tests of nearly every folder
// under tests/: compiled into one program, the folders share the templates
// their tests instantiate instead of compiling them again in a program each.
// --quil_folder=NAME runs the tests of tests/NAME only, as that folder's own
// program did; --gtest_filter (or GTEST_FILTER) narrows them further. Without
// --quil_folder every test runs that the filter names (a test that starts
// this program again for one of its cases passes only the filter).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/setup.hpp"
#include "support/child_process.hpp"

namespace {

constexpr std::string_view kFolderFlag = "--quil_folder=";

// One GoogleTest pattern: '*' stands for any run of characters, '?' for one.
bool pattern_matches(std::string_view pattern, std::string_view name) {
  std::size_t p = 0;
  std::size_t n = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool any_pattern_matches(std::string_view patterns, std::string_view name) {
  while (true) {
    const auto colon = patterns.find(':');
    if (pattern_matches(patterns.substr(0, colon), name)) return true;
    if (colon == std::string_view::npos) return false;
    patterns.remove_prefix(colon + 1);
  }
}

// A filter as GoogleTest reads it: POSITIVE[-NEGATIVE], each a list of
// patterns joined by ':'; an empty positive part names every test.
bool filter_matches(std::string_view filter, std::string_view name) {
  const auto dash = filter.find('-');
  std::string_view positive = filter.substr(0, dash);
  if (positive.empty()) positive = "*";
  if (!any_pattern_matches(positive, name)) return false;
  return dash == std::string_view::npos || !any_pattern_matches(filter.substr(dash + 1), name);
}

// tests/NAME/file.cpp (or a header beside it) belongs to folder NAME.
bool in_folder(const char* file, std::string_view folder) {
  const std::filesystem::path dir = std::filesystem::path(file).parent_path();
  return dir.filename() == folder && dir.parent_path().filename() == "tests";
}

// The filter that runs exactly the folder's tests that `filter` names: a
// suite all of whose tests are chosen is named whole ("Suite.*"), which keeps
// the filter GoogleTest prints short; other chosen tests are named one by one.
std::string folder_filter(std::string_view folder, std::string_view filter) {
  std::string chosen;
  auto add = [&chosen](const std::string& pattern) {
    if (!chosen.empty()) chosen += ':';
    chosen += pattern;
  };
  const auto& unit = *::testing::UnitTest::GetInstance();
  // A suite name may be used in two folders: it is named whole only when
  // every test of that name is chosen.
  std::map<std::string, std::vector<std::string>> picked;
  std::map<std::string, bool> whole;
  std::vector<std::string> order;
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const auto& suite = *unit.GetTestSuite(i);
    const std::string suite_name = suite.name();
    if (!whole.contains(suite_name)) {
      whole[suite_name] = true;
      order.push_back(suite_name);
    }
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const auto& test = *suite.GetTestInfo(j);
      const std::string full_name = suite_name + "." + test.name();
      if (in_folder(test.file(), folder) && filter_matches(filter, full_name)) {
        picked[suite_name].push_back(full_name);
      } else {
        whole[suite_name] = false;
      }
    }
  }
  for (const auto& suite_name : order) {
    const auto it = picked.find(suite_name);
    if (it == picked.end()) continue;
    if (whole[suite_name]) {
      add(suite_name + ".*");
    } else {
      for (const auto& full_name : it->second) add(full_name);
    }
  }
  // Nothing chosen: a pattern no test name has, so none runs (as a folder
  // program whose filter named none of its tests).
  return chosen.empty() ? "-*" : chosen;
}

}  // namespace

int main(int argc, char** argv) {
  quil::testing::end_leftover_processes_at_exit();
  std::string folder;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i > 0 && arg.starts_with(kFolderFlag)) {
      folder = arg.substr(kFolderFlag.size());
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  ::testing::InitGoogleTest(&count, args.data());
  if (!folder.empty()) {
    const std::string filter = GTEST_FLAG_GET(filter);
    GTEST_FLAG_SET(filter, folder_filter(folder, filter));
  }
  // The features that follow the meeting records listen as in the app.
  quil::app::listen_to_record_events();
  return RUN_ALL_TESTS();
}
