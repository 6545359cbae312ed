// One copy of the program per store: a second start on a data folder that a
// running copy holds never opens the store.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace quil::single_copy_test {
namespace {

using namespace std::chrono_literals;
using quil::testing::HeadlessApp;

std::vector<std::string> one_copy_environment(const std::filesystem::path& home) {
  return {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(), "NO_AT_BRIDGE=1"};
}

std::string one_copy_refusal(const std::filesystem::path& home) {
  return "Quil is already running on this data folder (" + (home / "data/com.quil.desktop").string() +
         "); not opening the store";
}

// Waits for a start that should end by itself: its waitpid status, or
// nullopt when it announced a bridge (it opened the store and runs) or was
// still running after the limit (it is killed then).
std::optional<int> one_copy_ended(HeadlessApp& second, std::chrono::seconds limit) {
  if (second.wait_for_url(limit)) return std::nullopt;
  int status = second.stop(SIGKILL);  // reaps a child that already ended
  if (WIFSIGNALED(status)) return std::nullopt;
  return status;
}

struct SecondStart {
  const char* what;
  std::vector<std::string> args;
  bool same_folder;
  // Exit status of a start that ends by itself; nullopt: it runs.
  std::optional<int> status;
  bool refused;  // says it does not open the store
};

TEST(OneCopyPerStore, ASecondHeadlessStartOnTheSameFolderIsRefusedAndElsewhereItRuns) {
  quil::testing::TempDir dir;
  const auto first_home = dir.path() / "first";
  auto first = HeadlessApp::start(quil::testing::quil_binary(), {"--headless"}, one_copy_environment(first_home));
  ASSERT_TRUE(first) << first.error();
  auto first_url = (*first)->wait_for_url(60s);
  ASSERT_TRUE(first_url) << (*first)->output();

  const std::vector<SecondStart> cases = {
      {"--headless on the running copy's folder", {"--headless"}, true, 1, true},
      {"--headless on another folder", {"--headless"}, false, std::nullopt, false},
      {"--version on the running copy's folder", {"--version"}, true, 0, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto home = c.same_folder ? first_home : dir.path() / ("other-" + std::to_string(n++));
    auto second = HeadlessApp::start(quil::testing::quil_binary(), c.args, one_copy_environment(home));
    ASSERT_TRUE(second) << second.error();
    if (!c.status) {
      EXPECT_TRUE((*second)->wait_for_url(60s)) << (*second)->output();
      int status = (*second)->stop(SIGTERM);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << (*second)->output();
      continue;
    }
    auto status = one_copy_ended(**second, 60s);
    ASSERT_TRUE(status) << "the second start ran on the store:\n" << (*second)->output();
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), *c.status) << (*second)->output();
    EXPECT_EQ((*second)->output().find(one_copy_refusal(home)) != std::string::npos, c.refused)
        << (*second)->output();
  }

  // The running copy never noticed.
  auto reply = quil::testing::invoke_bridge(*first_url, "get_meetings", nlohmann::json::object());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["ok"], true);
  int status = (*first)->stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << (*first)->output();

  // Once the copy has quit, the folder is free again.
  auto again = HeadlessApp::start(quil::testing::quil_binary(), {"--headless"}, one_copy_environment(first_home));
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE((*again)->wait_for_url(60s)) << (*again)->output();
}

TEST(OneCopyPerStore, ADesktopStartWithoutASessionBusEndsWithoutOpeningTheHeldStore) {
  if (!quil::testing::Xvfb::installed()) GTEST_SKIP() << "needs Xvfb";
  quil::testing::TempDir dir;
  quil::testing::Xvfb display;
  ASSERT_FALSE(display.display().empty());
  const auto home = dir.path() / "home";
  auto first = HeadlessApp::start(quil::testing::quil_binary(), {"--headless"}, one_copy_environment(home));
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE((*first)->wait_for_url(60s)) << (*first)->output();

  auto env = one_copy_environment(home);
  env.push_back("DISPLAY=" + display.display());
  env.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
  auto second = HeadlessApp::start(quil::testing::quil_binary(), {"--http-bridge"}, env);
  ASSERT_TRUE(second) << second.error();
  auto status = one_copy_ended(**second, 60s);
  ASSERT_TRUE(status) << "the second start ran on the store:\n" << (*second)->output();
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  const std::string output = (*second)->output();
  EXPECT_NE(output.find(one_copy_refusal(home)), std::string::npos) << output;
  EXPECT_NE(output.find("no session bus"), std::string::npos) << output;
  EXPECT_TRUE(kill((*first)->pid(), 0) == 0);
}

}  // namespace
}  // namespace quil::single_copy_test
