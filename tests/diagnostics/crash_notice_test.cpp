// The crash notice from the command's side: what a run tells about the crash
// log, and that the page gets the same answer all run long.
#include "diagnostics/crash_notice.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "diagnostics/commands.hpp"
#include "shell/core.hpp"
#include "support/temp_dir.hpp"

namespace quil::diagnostics {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kEntryA = "[2026-12-01T09:00:00+00:00] PANIC at SIGSEGV\n  invalid memory access\n\n";
constexpr const char* kEntryB = "[2026-12-02T10:30:00+00:00] PANIC at std::runtime_error\n  boom\n\n";

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct NoticeCase {
  const char* label;
  std::optional<std::string> log;     // nullopt: no log at all
  std::optional<std::string> marker;  // nullopt: no marker yet
  int crashes;                        // 0: nothing told
  const char* crashed_at;
};

class CrashNoticeCases : public ::testing::TestWithParam<NoticeCase> {};

TEST_P(CrashNoticeCases, TellsOnlyEntriesPastTheMarkerThenMovesIt) {
  const NoticeCase& c = GetParam();
  testing::TempDir dir;
  const fs::path log = dir.path() / "home" / ".quil" / "crash.log";
  const fs::path marker = dir.path() / "data" / kCrashNoticeMarker;
  fs::create_directories(marker.parent_path());
  if (c.log) write(log, *c.log);
  if (c.marker) write(marker, *c.marker);

  auto notice = take_crash_notice(log, marker);
  if (c.crashes == 0) {
    EXPECT_FALSE(notice.has_value());
  } else {
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->log, log);
    EXPECT_EQ(notice->crashes, c.crashes);
    EXPECT_EQ(notice->crashed_at, c.crashed_at);
  }
  // Whatever was there is told now, never again.
  EXPECT_FALSE(take_crash_notice(log, marker).has_value());
}

const std::string kBoth = std::string(kEntryA) + kEntryB;

INSTANTIATE_TEST_SUITE_P(
    Logs, CrashNoticeCases,
    ::testing::Values(
        NoticeCase{"no_log", std::nullopt, std::nullopt, 0, ""},
        NoticeCase{"first_start_after_crashes", kBoth, std::nullopt, 2, "2026-12-02T10:30:00+00:00"},
        NoticeCase{"one_new_entry_past_the_marker", kBoth, std::to_string(std::string(kEntryA).size()), 1,
                   "2026-12-02T10:30:00+00:00"},
        NoticeCase{"all_told_before", kBoth, std::to_string(kBoth.size()), 0, ""},
        // The user emptied or replaced the log: it is read from its start.
        NoticeCase{"replaced_by_a_shorter_log", kEntryA, std::to_string(kBoth.size()), 1, "2026-12-01T09:00:00+00:00"},
        NoticeCase{"unreadable_marker", kEntryA, "not a number", 1, "2026-12-01T09:00:00+00:00"},
        // Bytes that are no entry (a torn write) tell nothing.
        NoticeCase{"no_entry_in_the_new_part", std::string(kEntryA) + "garbage\n", std::to_string(std::string(kEntryA).size()),
                   0, ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(CrashNoticeCommand, AnswersTheSameNoticeForTheWholeRun) {
  testing::TempDir dir;
  shell::App app;
  app.paths().home = dir.path() / "home";
  app.paths().app_data = dir.path() / "data";
  fs::create_directories(app.paths().app_data);
  write(app.paths().home / ".quil" / "crash.log", kEntryA);
  register_commands(app.commands());
  auto ask = [&] {
    std::mutex mutex;
    std::optional<Reply> got;
    EXPECT_TRUE(app.dispatch("get_crash_notice", json::object(), [&](Reply r) {
      std::lock_guard lock(mutex);
      got = std::move(r);
    }));
    app.wait_idle();
    std::lock_guard lock(mutex);
    return got.value_or(std::unexpected(std::string("<no reply>")));
  };
  const json expected = {{"log_path", (app.paths().home / ".quil" / "crash.log").string()},
                         {"crashed_at", "2026-12-01T09:00:00+00:00"},
                         {"crashes", 1}};
  auto first = ask();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(json::parse(first->dump()), expected);
  // A reload of the page in the same run shows it again.
  auto again = ask();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(json::parse(again->dump()), expected);
  // The next run does not.
  EXPECT_FALSE(take_crash_notice(app.paths().home / ".quil" / "crash.log",
                                 app.paths().app_data / kCrashNoticeMarker).has_value());
}

}  // namespace
}  // namespace quil::diagnostics
