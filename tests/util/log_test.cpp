#include "util/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"

namespace quil::util {
namespace {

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

}  // namespace
}  // namespace quil::util
