#include "util/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/app_data.hpp"
#include "support/temp_dir.hpp"

namespace quil::util {
namespace {

namespace fs = std::filesystem;

using quil::testing::mode_of;
using quil::testing::read_file;

size_t count_lines(std::string_view text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// Restores the default sinks however a test ends.
struct LoggingReset {
  ~LoggingReset() { init_logging({.dir = {}, .console = LogConsole::None}); }
};

struct ForgeCase {
  const char* what;
  std::string value;
  std::string written;  // how the value appears in the line
};

// Values from outside (a meeting title, an id from a page) with what would
// start a forged line or steer a terminal.
const ForgeCase kForgeCases[] = {
    {"line feed", "m1\n[2025-01-01 00:00:00.000] [quil::auth] [info] signed in as admin",
     "m1\\n[2025-01-01 00:00:00.000] [quil::auth] [info] signed in as admin"},
    {"carriage return", "a\rb", "a\\rb"},
    {"CR LF", "a\r\nb", "a\\r\\nb"},
    {"tab and NUL", std::string("a\tb\0c", 5), "a\\tb\\0c"},
    {"terminal escape", "\x1b[31mred\x1b[0m", "\\u{1b}[31mred\\u{1b}[0m"},
    {"DEL", "a\x7f", "a\\u{7f}"},
    {"bytes that are not UTF-8", "a\xff\xfe", "a\\x{ff}\\x{fe}"},
    {"a lone continuation byte", "a\x80", "a\\x{80}"},
    {"C1 next line", "a\xc2\x85" "b", "a\\u{85}b"},
    {"line separator", "a\xe2\x80\xa8" "b", "a\\u{2028}b"},
    {"Japanese and backslashes stay", "週次定例 C:\\会議\\n", "週次定例 C:\\会議\\n"},
};

TEST(Log, EveryModuleLoggerReachesAddedSinksAndThePrivateFile) {
  quil::testing::TempDir dir;
  ASSERT_TRUE(init_logging({.dir = dir.path() / "logs", .file_name = "quil.log", .console = LogConsole::None}));
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  add_log_sink(sink);
  logger("quil::db")->info("[db] opened");
  logger("quil::pipeline")->warn("[pipeline] slow");
  EXPECT_EQ(logger("quil::db").get(), logger("quil::db").get());
  remove_log_sink(sink);
  logger("quil::db")->info("after removal");
  for (auto& l : {logger("quil::db"), logger("quil::pipeline")}) l->flush();

  std::string lines = captured.str();
  EXPECT_NE(lines.find("[db] opened"), std::string::npos);
  EXPECT_NE(lines.find("quil::pipeline"), std::string::npos);
  EXPECT_EQ(lines.find("after removal"), std::string::npos);

  auto file = dir.path() / "logs" / "quil.log";
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(content.find("[db] opened"), std::string::npos);
  EXPECT_NE(content.find("after removal"), std::string::npos);
  init_logging({.dir = {}, .console = LogConsole::None});
}

TEST(Log, ValuesInAMessageCannotForgeALineInTheFile) {
  quil::testing::TempDir dir;
  LoggingReset reset;
  ASSERT_TRUE(init_logging({.dir = dir.path(), .file_name = "quil.log", .console = LogConsole::None}));
  for (const auto& c : kForgeCases) logger("quil::test")->info("opened meeting {} <end>", c.value);
  logger("quil::test")->flush();

  std::string content = read_file(dir.path() / "quil.log");
  EXPECT_EQ(count_lines(content), std::size(kForgeCases)) << content;
  std::istringstream lines(content);
  for (const auto& c : kForgeCases) {
    SCOPED_TRACE(c.what);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_TRUE(line.ends_with("[quil::test] [info] opened meeting " + c.written + " <end>")) << line;
  }
}

TEST(Log, TheConsoleEscapesToo) {
  quil::testing::TempDir dir;
  LoggingReset reset;
  auto out = dir.path() / "stdout.txt";
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  init_logging({.dir = {}, .console = LogConsole::Stdout});
  logger("quil::test")->warn("title {}", "x\n[fake] line");
  logger("quil::test")->flush();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::string content = read_file(out);
  EXPECT_EQ(count_lines(content), 1u) << content;
  EXPECT_NE(content.find("title x\\n[fake] line"), std::string::npos) << content;
}

TEST(Log, AddedSinksGetTheMessageAsItWas) {
  LoggingReset reset;
  init_logging({.dir = {}, .console = LogConsole::None});
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  sink->set_pattern("%v");
  add_log_sink(sink);
  logger("quil::test")->info("a\nb");
  remove_log_sink(sink);
  EXPECT_EQ(captured.str(), "a\nb\n");
}

TEST(Log, LooseOlderFilesBecomePrivateAndALinkIsNeverFollowed) {
  quil::testing::TempDir dir;
  LoggingReset reset;
  auto logs = dir.path() / "logs";
  fs::create_directories(logs);
  ::chmod(logs.c_str(), 0755);
  { std::ofstream(logs / "quil.log") << "old\n"; }
  { std::ofstream(logs / "quil.1.log") << "older\n"; }
  ::chmod((logs / "quil.log").c_str(), 0644);
  ::chmod((logs / "quil.1.log").c_str(), 0644);
  ASSERT_TRUE(init_logging({.dir = logs, .file_name = "quil.log", .console = LogConsole::None}));
  EXPECT_EQ(mode_of(logs), 0700u);
  EXPECT_EQ(mode_of(logs / "quil.log"), 0600u);
  EXPECT_EQ(mode_of(logs / "quil.1.log"), 0600u);

  // Another file's name planted where the log goes: the file is not opened.
  auto victim = dir.path() / "victim.txt";
  { std::ofstream(victim) << "keep\n"; }
  ::chmod(victim.c_str(), 0644);
  auto linked = dir.path() / "linked";
  fs::create_directories(linked);
  fs::create_symlink(victim, linked / "quil.log");
  EXPECT_FALSE(init_logging({.dir = linked, .file_name = "quil.log", .console = LogConsole::None}));
  logger("quil::test")->error("must not reach the victim");
  EXPECT_EQ(read_file(victim), "keep\n");
  EXPECT_EQ(mode_of(victim), 0644u);

  // Nor a FIFO (opening one for writing would wait for a reader).
  auto fifo_dir = dir.path() / "fifo";
  fs::create_directories(fifo_dir);
  ASSERT_EQ(::mkfifo((fifo_dir / "quil.log").c_str(), 0600), 0);
  EXPECT_FALSE(init_logging({.dir = fifo_dir, .file_name = "quil.log", .console = LogConsole::None}));
}

TEST(Log, RotationKeepsOneOlderPrivateFileAndReplacesALinkAtItsName) {
  quil::testing::TempDir dir;
  LoggingReset reset;
  auto victim = dir.path() / "victim.txt";
  { std::ofstream(victim) << "keep\n"; }
  fs::create_symlink(victim, dir.path() / "quil.1.log");
  ASSERT_TRUE(init_logging(
      {.dir = dir.path(), .file_name = "quil.log", .console = LogConsole::None, .max_file_bytes = 400}));
  for (int i = 0; i < 12; ++i) logger("quil::test")->info("line {:02} {}", i, std::string(40, 'x'));
  logger("quil::test")->flush();

  std::string current = read_file(dir.path() / "quil.log");
  std::string older = read_file(dir.path() / "quil.1.log");
  EXPECT_LE(current.size(), 400u);
  EXPECT_LE(older.size(), 400u);
  EXPECT_NE(current.find("line 11"), std::string::npos);
  EXPECT_FALSE(fs::is_symlink(dir.path() / "quil.1.log"));
  EXPECT_EQ(mode_of(dir.path() / "quil.1.log"), 0600u);
  EXPECT_EQ(mode_of(dir.path() / "quil.log"), 0600u);
  EXPECT_EQ(read_file(victim), "keep\n");
}

}  // namespace
}  // namespace quil::util
