// The real quil-mcp program over pipes, as an assistant starts it, with the
// application writing the same file at the same time.
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "mcp_fixture.hpp"
#include "support/mcp_process.hpp"

namespace quil::mcp {
namespace {

using namespace std::chrono_literals;
using quil::testing::McpProcess;

class ProcessTest : public McpStoreTest {
 protected:
  std::unique_ptr<McpProcess> start() {
    auto server = McpProcess::start(quil::testing::quil_mcp_binary(),
                                    {"QUIL_MCP_DB_PATH=" + path(), "HOME=" + dir_.path().string()});
    if (!server) throw std::runtime_error(server.error());
    return std::move(*server);
  }
  static std::string search(int id, std::string_view query) {
    return compact_json(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                             {"params", {{"name", "search_meetings"}, {"arguments", {{"query", query}}}}}});
  }
  static std::vector<std::string> hit_ids(const std::string& reply) {
    return ids_of(Json::parse(Json::parse(reply)["result"]["content"][0]["text"].get<std::string>()), "meeting_id");
  }
};

TEST_F(ProcessTest, AnswersLineByLineAndEndsWithItsInput) {
  meeting({.id = "m", .title = "予算会議"});
  auto server = start();
  ASSERT_TRUE(server->send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"));
  auto first = server->read_line(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(Json::parse(*first)["result"]["serverInfo"]["name"], "quil-mcp");
  ASSERT_TRUE(server->send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  ASSERT_TRUE(server->send(search(2, "予算")));
  auto second = server->read_line(5s);
  ASSERT_TRUE(second);
  EXPECT_EQ(hit_ids(*second), std::vector<std::string>{"m"});
  // A line that is not UTF-8 ends the program; nothing answers it or what follows.
  ASSERT_TRUE(server->write("{\"id\":3,\"method\":\"ping\",\"x\":\"\xC3\x28\"}\n{\"id\":4,\"method\":\"ping\"}\n"));
  EXPECT_EQ(server->read_line(5s), std::nullopt);
  const int status = server->wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(server->error_output(), "");
}

TEST_F(ProcessTest, AClientThatStopsReadingDoesNotEndTheServer) {
  auto server = start();
  server->close_output();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(server->send(R"({"id":1,"method":"ping"})"));
  server->close_input();
  const int status = server->wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(ProcessTest, AWriterMidTransactionDoesNotStopTheReader) {
  meeting({.id = "old", .title = "予算会議"});
  auto server = start();
  exec("BEGIN IMMEDIATE; INSERT INTO meetings (id, title) VALUES ('new', '予算の追加');");
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(server->send(search(1, "予算")));
  auto reply = server->read_line(2s);
  ASSERT_TRUE(reply);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  EXPECT_EQ(hit_ids(*reply), std::vector<std::string>{"old"});  // what was committed, nothing half-written
  exec("COMMIT");
  ASSERT_TRUE(server->send(search(2, "予算")));
  reply = server->read_line(2s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(hit_ids(*reply), (std::vector<std::string>{"old", "new"}));
}

TEST_F(ProcessTest, ABusyWriterMakesTheReaderWaitThenAnswer) {
  meeting({.id = "old", .title = "予算会議"});
  // A writer holding the whole file: in rollback-journal mode an exclusive
  // lock shuts readers out until it commits.
  exec("PRAGMA journal_mode=DELETE");
  ASSERT_EQ(quil::testing::scalar(writer_, "PRAGMA journal_mode"), "delete");
  exec("BEGIN EXCLUSIVE; INSERT INTO meetings (id, title) VALUES ('new', '予算の追加');");
  auto server = start();
  ASSERT_TRUE(server->send(search(1, "予算")));
  EXPECT_EQ(server->read_line(400ms), std::nullopt);  // still waiting for the lock
  exec("COMMIT");
  auto reply = server->read_line(4s);
  ASSERT_TRUE(reply) << server->error_output();
  EXPECT_EQ(hit_ids(*reply), (std::vector<std::string>{"old", "new"}));
}

// The server is started for every assistant session; the desktop's shared
// libraries would cost it tens of milliseconds and megabytes at every start.
// After answering a search, none of them is in its address space.
TEST_F(ProcessTest, LoadsNoneOfTheDesktopLibraries) {
  meeting({.id = "m", .title = "予算会議"});
  auto server = start();
  ASSERT_TRUE(server->send(search(1, "予算")));
  auto reply = server->read_line(5s);
  ASSERT_TRUE(reply) << server->error_output();
  EXPECT_EQ(hit_ids(*reply), std::vector<std::string>{"m"});
  std::ifstream maps("/proc/" + std::to_string(server->pid()) + "/maps");
  std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  ASSERT_NE(mapped.find("libsqlite3"), std::string::npos);  // the map is the server's, read whole
  for (const char* library : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcore", "libnotify", "libxcb",
                              "libpulse", "libsndfile", "libsoxr", "libspeexdsp", "libcurl", "libsecret"}) {
    EXPECT_EQ(mapped.find(library), std::string::npos) << library;
  }
}

}  // namespace
}  // namespace quil::mcp
