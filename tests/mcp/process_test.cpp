// The real quil-mcp program over pipes, as an assistant starts it, with the
// application writing the same file at the same time.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <functional>
#include <fstream>
#include <thread>

#include "mcp/server.hpp"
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

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// What a hostile client or a damaged store does to the real program: each
// gets a clear answer within seconds, and the server goes on answering.
TEST_F(ProcessTest, HostileInputsGetAClearAnswerAndTheServerGoesOn) {
  meeting({.id = "m", .title = "予算会議"});
  const std::string fifo = (dir_.path() / "fifo.db").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Everything into the main file first, then that file cut to its first page.
  auto truncate_store = [this] {
    ASSERT_EQ(quil::testing::scalar(writer_, "PRAGMA wal_checkpoint(TRUNCATE)"), "0");
    ASSERT_EQ(::truncate(path().c_str(), 4'096), 0);
  };
  const struct {
    const char* name;
    std::string store_path;
    std::function<void()> before;  // once the server has answered one search
    std::string request;
    std::string reply_part;
  } cases[] = {
      {"line over the cap", path(), [] {}, std::string(kMaxLineBytes + 100, ' ') + "{}",
       R"("error":{"code":-32600,)"},
      {"FIFO at the store path, call", fifo, [] {}, search(1, "予算"), "not a regular file"},
      {"FIFO at the store path, list", fifo, [] {}, R"({"id":1,"method":"tools/list"})", "not a regular file"},
      {"store truncated in place, call", path(), truncate_store,
       search(1, "予算"), "quil.db に接続できません: quil.db cannot be read: "},
      {"store truncated to nothing, list", path(), [this] { ASSERT_EQ(::truncate(path().c_str(), 0), 0); },
       R"({"id":1,"method":"tools/list"})",
       R"({"_quil_notice":"quil.db に接続できません: failed to open quil.db read-only at )"},
      {"store truncated to nothing, call", path(), [this] { ASSERT_EQ(::truncate(path().c_str(), 0), 0); },
       search(1, "予算"), "the file is empty"},
      {"store truncated in place, list", path(), truncate_store,
       R"({"id":1,"method":"tools/list"})", R"({"_quil_notice":"quil.db に接続できません: quil.db cannot be read: )"},
  };
  for (const auto& c : cases) {
    auto server = McpProcess::start(quil::testing::quil_mcp_binary(),
                                    {"QUIL_MCP_DB_PATH=" + c.store_path, "HOME=" + dir_.path().string()});
    ASSERT_TRUE(server) << server.error();
    if (c.store_path == path()) {
      ASSERT_TRUE((*server)->send(search(9, "予算")));
      auto warm = (*server)->read_line(5s);
      ASSERT_TRUE(warm) << c.name;
      ASSERT_EQ(hit_ids(*warm), std::vector<std::string>{"m"}) << c.name;
    }
    c.before();
    ASSERT_TRUE((*server)->send(c.request)) << c.name;
    const std::string reply = (*server)->read_line(5s).value_or("(no answer)");
    EXPECT_NE(reply.find(c.reply_part), std::string::npos) << c.name << ": " << reply.substr(0, 300);
    if ((*server)->send(R"({"id":2,"method":"ping"})")) {
      EXPECT_EQ((*server)->read_line(5s), R"({"id":2,"jsonrpc":"2.0","result":{}})") << c.name;
    }
    (*server)->close_input();
    server->reset();  // ends it, even one that still hangs
    if (c.store_path == path()) {
      // Put the store back whole for the next row.
      writer_.close();
      for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(path() + end);
      writer_ = quil::testing::open_store(dir_.path());
      if (auto made = action_items::create_action_items_table(writer_); !made) FAIL() << made.error();
      set_opt_in("true");
      meeting({.id = "m", .title = "予算会議"});
    }
  }
}

// A file cut short by something other than SQLite, with nothing in SQLite's
// log to tell of it, is not answered from the pages the server read before:
// the next request reads it afresh and says it cannot be read, and the
// server goes on answering.
TEST_F(ProcessTest, AStoreCutShortBetweenRequestsGetsAClearAnswer) {
  meeting({.id = "m", .title = "予算会議"});
  ASSERT_EQ(quil::testing::scalar(writer_, "PRAGMA wal_checkpoint(TRUNCATE)"), "0");  // everything in the main file
  auto server = start();
  ASSERT_TRUE(server->send(search(1, "予算")));
  auto warm = server->read_line(5s);
  ASSERT_TRUE(warm) << server->error_output();
  ASSERT_EQ(hit_ids(*warm), std::vector<std::string>{"m"});
  ASSERT_EQ(::truncate(path().c_str(), 4'096), 0);
  ASSERT_TRUE(server->send(search(2, "予算")));
  const std::string reply = server->read_line(5s).value_or("(no answer)");
  EXPECT_NE(reply.find("quil.db に接続できません: quil.db cannot be read: "), std::string::npos) << reply.substr(0, 300);
  ASSERT_TRUE(server->send(R"({"id":3,"method":"ping"})"));
  EXPECT_EQ(server->read_line(5s), R"({"id":3,"jsonrpc":"2.0","result":{}})");
}

// A long line costs memory while it is read; once answered, the server
// is back to about what it held before, not holding the line's buffer.
TEST_F(ProcessTest, MemoryGoesBackAfterALongLine) {
  auto server = start();
  const std::string ping = R"({"id":1,"method":"ping"})";
  ASSERT_TRUE(server->send(ping));
  ASSERT_TRUE(server->read_line(5s));
  const long before = resident_kib(server->pid());
  std::string long_line = R"({"id":1,"method":"ping","params":")" + std::string(15 << 20, 'a') + R"("})";
  ASSERT_TRUE(server->send(long_line));
  ASSERT_EQ(server->read_line(10s), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  ASSERT_TRUE(server->send(ping));
  ASSERT_TRUE(server->read_line(5s));
  const long after = resident_kib(server->pid());
  EXPECT_LT(after - before, 8 * 1024) << before << " KiB before, " << after << " KiB after";
}

// Opening the store brings its -wal and -shm files into being; with the
// application closed, the server takes them away when it ends, and with the
// application still on the store it leaves them to it.
TEST_F(ProcessTest, LeavesNoFileOfItsOwnBesideTheStore) {
  meeting({.id = "m", .title = "予算会議"});
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  writer_.close();
  const std::vector<std::string> closed = listing();
  ASSERT_EQ(std::count(closed.begin(), closed.end(), "quil.db-wal"), 0) << "the application took its log away";
  for (const bool application_open : {false, true}) {
    auto server = start();
    ASSERT_TRUE(server->send(search(1, "予算")));
    auto reply = server->read_line(5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(hit_ids(*reply), std::vector<std::string>{"m"});
    if (application_open) writer_ = quil::testing::open_store(dir_.path());
    server->close_input();
    EXPECT_EQ(server->wait(), 0);
    if (!application_open) {
      EXPECT_EQ(listing(), closed);
    } else {
      const std::vector<std::string> names = listing();
      EXPECT_EQ(std::count(names.begin(), names.end(), "quil.db-wal"), 1) << "the application's log stays";
      EXPECT_EQ(std::count(names.begin(), names.end(), "quil.db-shm"), 1);
      exec("INSERT INTO meetings (id, title) VALUES ('n', '予算の追加')");
      writer_.close();
      EXPECT_EQ(listing(), closed);
      db::Connection check = reader();
      EXPECT_EQ(quil::testing::scalar(check, "SELECT COUNT(*) FROM meetings"), "2") << "nothing was lost";
    }
  }
}

// A store the application has closed and that was then cut short cannot be
// read; asking for it leaves the folder as it was, not with a -wal and -shm
// the failed opening made.
TEST_F(ProcessTest, AStoreItCannotReadGetsNoFilesBesideIt) {
  meeting({.id = "m", .title = "予算会議"});
  writer_.close();
  ASSERT_EQ(::truncate(path().c_str(), 4'096), 0);
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = listing();
  auto server = start();
  ASSERT_TRUE(server->send(R"({"id":1,"method":"tools/list"})"));
  auto listed = server->read_line(5s);
  ASSERT_TRUE(listed) << server->error_output();
  EXPECT_NE(listed->find("quil.db に接続できません"), std::string::npos) << *listed;
  ASSERT_TRUE(server->send(search(2, "予算")));
  auto searched = server->read_line(5s);
  ASSERT_TRUE(searched) << server->error_output();
  EXPECT_NE(searched->find(R"("isError":true)"), std::string::npos) << *searched;
  EXPECT_EQ(listing(), before) << "while it runs";
  server->close_input();
  EXPECT_EQ(server->wait(), 0);
  EXPECT_EQ(listing(), before) << "after it ended";
}

// Assistants stop the server with a signal as often as by closing its
// input; it then ends as it does at the end of its input, status 0, with the
// files it made beside the store taken away.
TEST_F(ProcessTest, AStopSignalEndsItWithoutLeavingFilesBesideTheStore) {
  meeting({.id = "m", .title = "予算会議"});
  writer_.close();
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> closed = listing();
  for (const int sig : {SIGTERM, SIGINT}) {
    auto server = start();
    ASSERT_TRUE(server->send(search(1, "予算")));
    auto reply = server->read_line(5s);
    ASSERT_TRUE(reply) << sig;
    EXPECT_EQ(hit_ids(*reply), std::vector<std::string>{"m"});
    ASSERT_NE(listing(), closed) << "the open store has its -wal and -shm files";
    ASSERT_EQ(::kill(server->pid(), sig), 0);
    const int status = server->wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "signal " << sig << ": status " << status;
    EXPECT_EQ(listing(), closed) << "signal " << sig;
  }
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
                              "libpulse", "libsndfile", "libsoxr", "libspeexdsp", "libcurl", "libsecret", "libtesseract",
                              "liblept", "libgst", "libecal", "libayatana", "libyuv", "libX11", "libonnxruntime"}) {
    EXPECT_EQ(mapped.find(library), std::string::npos) << library;
  }
}

}  // namespace
}  // namespace quil::mcp
