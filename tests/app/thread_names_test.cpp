// The real program's threads, as `top -H`, a stack dump or a crash report
// shows them.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"

namespace quil::app {
namespace {

using namespace std::chrono_literals;
using quil::testing::HeadlessApp;

// The threads of a process by id, each with its name.
std::map<std::string, std::string> thread_names(pid_t pid) {
  std::map<std::string, std::string> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names[task.path().filename().string()] = name;
  }
  return names;
}

// Threads a stack dump or `top -H` tells apart: none keeps the program's
// own name, which is what a thread nobody named shows. A thread names
// itself first thing, so one is only counted when it still has no name a
// moment later.
TEST(ProgramThreads, EveryThreadIsNamedForWhatItDoes) {
  quil::testing::TempDir home;
  auto app = HeadlessApp::start(quil::testing::quil_binary(), {"--headless"},
                                {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home.path() / "data").string()});
  ASSERT_TRUE(app) << app.error();
  ASSERT_TRUE((*app)->wait_for_url(20s)) << (*app)->output();
  const std::string main_thread = std::to_string((*app)->pid());
  auto first = thread_names((*app)->pid());
  std::this_thread::sleep_for(300ms);
  auto second = thread_names((*app)->pid());
  (*app)->stop(SIGTERM);
  std::string all;
  std::vector<std::string> unnamed;
  for (const auto& [tid, name] : second) {
    all += name + " ";
    if (tid != main_thread && name == "quil" && first.contains(tid) && first[tid] == "quil") unnamed.push_back(tid);
  }
  EXPECT_TRUE(unnamed.empty()) << unnamed.size() << " unnamed thread(s) among: " << all;
  EXPECT_GT(second.size(), 3u) << all;
}

}  // namespace
}  // namespace quil::app
