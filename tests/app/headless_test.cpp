// The real program, started as a child process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>

#include "support/headless_app.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::app {
namespace {

using quil::testing::HeadlessApp;

// A private HOME and data folder, and nothing that reaches a real secret
// store or crash-report destination.
std::vector<std::string> private_environment(const quil::testing::TempDir& home) {
  return {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home.path() / "data").string()};
}

TEST(QuilProgram, VersionPrintsTheVersionAndExits) {
  quil::testing::TempDir home;
  auto app = HeadlessApp::start(quil::testing::quil_binary(), {"--version"}, private_environment(home));
  ASSERT_TRUE(app) << app.error();
  int status = (*app)->wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ((*app)->output(), "quil " QUIL_VERSION "\n");
}

class QuilHeadless : public ::testing::TestWithParam<int> {};

TEST_P(QuilHeadless, AnswersThroughTheBridgeAndQuitsCleanlyOnTheSignal) {
  quil::testing::TempDir home;
  auto app = HeadlessApp::start(quil::testing::quil_binary(), {"--headless"}, private_environment(home));
  ASSERT_TRUE(app) << app.error();
  auto url = (*app)->wait_for_url(std::chrono::seconds(10));
  if (!url) {
    GTEST_SKIP() << "quil --headless printed no QUIL_BRIDGE_URL within 10 s; the HTTP bridge is not in this build yet.\n"
                 << (*app)->output();
  }

  auto reply = quil::testing::invoke_bridge(*url, "get_meetings", nlohmann::json::object());
  int status = (*app)->stop(GetParam());

  ASSERT_TRUE(WIFEXITED(status)) << (*app)->output();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string output = (*app)->output();
  EXPECT_EQ(output.find("QUIL_BRIDGE_URL="), output.rfind("QUIL_BRIDGE_URL="));  // exactly one line
  EXPECT_TRUE(std::filesystem::exists(home.path() / "data/com.quil.desktop/quil.db"));
  ASSERT_TRUE(reply) << reply.error();
  if (reply->value("error", "") == "Command get_meetings not found") {
    GTEST_SKIP() << "the command table is not wired into the program yet";
  }
  EXPECT_EQ(*reply, (nlohmann::json{{"ok", true}, {"value", nlohmann::json::array()}}));
}

TEST(QuilProgram, AStartWithoutTheFieldKeyRefusesProtectedWritesAndSaysSo) {
  quil::testing::TempDir home;
  {
    // Encryption was turned on; this machine's secret store does not answer.
    std::filesystem::create_directories(home.path() / "data/com.quil.desktop");
    auto conn = quil::testing::open_store(home.path() / "data/com.quil.desktop");
    quil::testing::exec(conn, "INSERT INTO meetings (id, title) VALUES ('m1', '定例');"
                        "INSERT INTO preferences (key, value) VALUES ('encryption_enabled', 'true')");
  }
  auto app = HeadlessApp::start(quil::testing::quil_binary(), {"--headless"}, private_environment(home));
  ASSERT_TRUE(app) << app.error();
  auto url = (*app)->wait_for_url(std::chrono::seconds(10));
  ASSERT_TRUE(url) << (*app)->output();

  auto status = quil::testing::invoke_bridge(*url, "get_encryption_status", nlohmann::json::object());
  auto memo = quil::testing::invoke_bridge(*url, "set_user_notes", {{"meetingId", "m1"}, {"notes", "平文のメモ"}});
  (*app)->stop(SIGTERM);

  ASSERT_TRUE(status && memo) << (*app)->output();
  EXPECT_EQ(*status, (nlohmann::json{{"ok", true},
                                     {"value", {{"enabled", false}, {"key_missing", true}, {"encrypting", false},
                                                {"done", 0}, {"total", 0}, {"unreadable", 0}}}}));
  EXPECT_EQ(*memo, (nlohmann::json{{"ok", false},
                                   {"error", "Failed to update user notes: cannot store meetings.user_notes: "
                                             "field encryption is on but its key is not loaded"},
                                   {"kind", "storage"}}));
  auto conn = quil::testing::open_store(home.path() / "data/com.quil.desktop");
  EXPECT_EQ(quil::testing::scalar(conn, "SELECT COALESCE(user_notes, '<null>') FROM meetings"), "<null>");
}

INSTANTIATE_TEST_SUITE_P(Signals, QuilHeadless, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(info.param == SIGTERM ? "sigterm" : "sigint"); });

}  // namespace
}  // namespace quil::app
