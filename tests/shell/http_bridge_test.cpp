#include "shell/http_bridge.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "http/client.hpp"
#include "http/sse.hpp"
#include "support/gate.hpp"
#include "support/scoped_env.hpp"

namespace quil::shell {
namespace {

using nlohmann::json;

constexpr const char* kCsp = "default-src 'self'; script-src 'self'";
// Waits in these tests end on their own event; the guard only keeps a
// broken bridge from hanging the suite.
constexpr auto kHangGuard = std::chrono::seconds(30);

using quil::testing::Gate;

// Counts arrivals (of commands, of posted work) for a test to wait on.
class Arrivals {
 public:
  void arrive() {
    std::lock_guard lock(mutex_);
    ++count_;
    cv_.notify_all();
  }
  // False when the guard ran out first.
  bool await(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kHangGuard, [&] { return count_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

// The pages of a tiny site; remembers every path the bridge looked up.
class Site {
 public:
  AssetProvider provider() {
    return [this](std::string_view path) -> std::optional<AssetData> {
      std::lock_guard lock(mutex_);
      asked_.emplace_back(path);
      if (path == "/index.html") return AssetData{"text/html; charset=utf-8", "<html>会議</html>"};
      if (path == "/app.js") return AssetData{"text/javascript; charset=utf-8", "invoke('x');"};
      return std::nullopt;
    };
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> asked_;
};

// run_main_loop on its own thread, from construction until destruction.
class MainLoop {
 public:
  explicit MainLoop(App& app) : app_(app), thread_([&app] { run_main_loop(app); }) {
    // Work posted before the loop installs itself runs in place; once a
    // post lands on the loop's thread, the loop is serving.
    for (;;) {
      std::promise<std::thread::id> ran;
      app_.post_main([&ran] { ran.set_value(std::this_thread::get_id()); });
      if (ran.get_future().get() == thread_.get_id()) break;
      std::this_thread::yield();
    }
  }
  ~MainLoop() {
    app_.request_exit();
    thread_.join();
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  App& app_;
  std::thread thread_;
};

struct Answer {
  int status = 0;
  json body;
};

Answer answer_of(const std::expected<http::Response, http::Error>& res) {
  if (!res) return {0, json(res.error().detail)};
  return {res->status, json::parse(res->body, nullptr, false)};
}

json rejection(std::string_view text) { return json{{"ok", false}, {"error", text}}; }

// A client connection driven by hand, for requests written byte for byte
// and for clients that misbehave. Reads give up after the hang guard.
class RawSocket {
 public:
  explicit RawSocket(int port, const char* source_ip = "127.0.0.1") : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval guard{.tv_sec = kHangGuard.count(), .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard));
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof(guard));
    sockaddr_in from{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {}, .sin_zero = {}};
    ::inet_pton(AF_INET, source_ip, &from.sin_addr);
    sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port)), .sin_addr = {}, .sin_zero = {}};
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    connected_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof(from)) == 0 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
  }
  ~RawSocket() { ::close(fd_); }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool send(std::string_view data) {
    while (connected_ && !data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return connected_;
  }
  // Reads until `until` appears (empty: until the connection ends).
  std::string read(std::string_view until = {}) {
    std::string answer;
    while (until.empty() || answer.find(until) == std::string::npos) {
      std::string part = read_some();
      if (part.empty()) break;
      answer += part;
    }
    return answer;
  }
  // What one read brings; empty at the end of the connection.
  std::string read_some() {
    char buffer[64 * 1024];
    ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }
  // True when the bridge has closed the connection (read to its end).
  bool closed_by_bridge() {
    pollfd p{.fd = fd_, .events = POLLIN | POLLRDHUP, .revents = 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Sends one request exactly as written, from source_ip, and returns the
// whole answer; the request must ask for "Connection: close".
std::string raw_exchange(int port, const std::string& request, const char* source_ip = "127.0.0.1") {
  RawSocket socket(port, source_ip);
  return socket.send(request) ? socket.read() : std::string();
}

std::string events_request(int port, const std::string& key, std::string_view label = "main") {
  return "GET /__quil/events?key=" + key + "&label=" + std::string(label) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
         std::to_string(port) + "\r\nAccept: text/event-stream\r\n\r\n";
}

// Opens an event stream the way a page does, reads up to its ": ready"
// line and closes the connection, as a page that navigates away does. False
// when the stream never opened.
bool open_and_drop_stream(int port, const std::string& key) {
  RawSocket socket(port);
  std::string answer = socket.send(events_request(port, key)) ? socket.read(": ready") : std::string();
  return answer.starts_with("HTTP/1.1 200") && answer.find(": ready") != std::string::npos;
}

int status_of(const std::string& answer) {
  return answer.starts_with("HTTP/1.1 ") ? std::atoi(answer.c_str() + 9) : 0;
}

// Reads one event stream on its own thread, keeping its comments and data
// lines in arrival order.
class StreamReader {
 public:
  StreamReader(const http::Client& client, std::string url)
      : thread_([this, client, url = std::move(url)] {
          http::SseLineSplitter lines;
          auto res = client.stream(http::Request::get(url), [&](std::string_view chunk) {
            std::lock_guard lock(mutex_);
            for (auto& line : lines.feed(chunk)) {
              if (!line.empty()) seen_.push_back(std::move(line));
            }
            cv_.notify_all();
            return true;
          });
          std::lock_guard lock(mutex_);
          result_ = std::move(res);
          cv_.notify_all();
        }) {}
  ~StreamReader() { thread_.join(); }

  // The first n lines that are neither comments nor the opening one.
  std::vector<std::string> data_lines(size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, kHangGuard, [&] { return data().size() >= n || result_; });
    return data();
  }
  bool opened() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kHangGuard, [&] { return !seen_.empty() || result_; }) && !seen_.empty() &&
           seen_.front() == ": ready";
  }
  // How the stream ended (waits for its end).
  std::expected<http::Response, http::Error> ended() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return result_.has_value(); });
    return *result_;
  }

 private:
  std::vector<std::string> data() const {
    std::vector<std::string> out;
    for (const auto& line : seen_) {
      if (line.starts_with("data: ")) out.push_back(line.substr(6));
    }
    return out;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
  std::optional<std::expected<http::Response, http::Error>> result_;
  std::thread thread_;
};

void add_test_commands(App& app, Gate& gate, Arrivals& slow_started) {
  auto where = [&app](CallContext&) -> CommandResult {
    return OrderedJson{{"main", app.on_main_thread()}};
  };
  auto add = [](CallContext& c) -> CommandResult {
    auto [a, b] = c.args<int64_t, int64_t>("a", "b");
    return a + b;
  };
  app.commands().at_once("where", kWindows, where);
  app.commands().at_once("add", kWindows, add);
  app.commands().at_once("echo", kWindows, [](CallContext& c) -> CommandResult { return OrderedJson(c.args()); });
  app.commands().at_once("fail", kWindows, [](CallContext&) -> CommandResult { return std::unexpected("boom"); });
  app.commands().when_done("refused_later", kNothing, [](CallContext&) -> CommandResult {
    return std::unexpected(CommandError{ErrorKind::KeyRefused, "api error 401: nope"});
  });
  app.commands().when_done("refused_with_status", kNothing, [](CallContext&) -> CommandResult {
    return std::unexpected(status_error(404, "api error 404: no such database"));
  });
  // Reads a state the application never manages, as a command whose
  // service is not set up does.
  app.commands().when_done("unset_up", kNothing, [](CallContext& c) -> CommandResult {
    struct NeverManaged {};
    c.state<NeverManaged>("service");
    return nullptr;
  });
  app.commands().at_once("where_store", kStore, where);
  app.commands().when_done("where_later", kNothing, where);
  app.commands().when_done("add_later", kNothing, add);
  app.commands().when_done("slow", kNothing, [&gate, &slow_started](CallContext&) -> CommandResult {
    slow_started.arrive();
    return gate.pass() ? "released" : "guard ran out";
  });
}

class HttpBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    add_test_commands(app_, gate_, slow_started_);
    auto started = HttpBridge::start(app_, site_.provider(), kCsp, limits());
    ASSERT_TRUE(started) << started.error();
    bridge_ = std::move(*started);
  }
  void TearDown() override {
    gate_.open();
    bridge_.reset();
  }
  virtual BridgeLimits limits() const { return {}; }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(bridge_->port()); }
  std::string events_url(std::string_view label) const {
    return base() + "/__quil/events?key=" + bridge_->secret() + "&label=" + std::string(label);
  }
  Answer post_body(std::string body, std::vector<http::Header> headers = {}) const {
    auto request = http::Request::post(base() + "/__quil/invoke").bytes(std::move(body), "application/json");
    for (auto& h : headers) request.header(h.name, h.value);
    return answer_of(client_.send(request));
  }
  Answer invoke(std::string_view cmd, const json& args = json::object()) const {
    return post_body(json{{"cmd", cmd}, {"args", args}, {"window", "main"}}.dump(),
                     {{"X-Quil-Key", bridge_->secret()}});
  }
  int other_port() const { return bridge_->port() == 65535 ? 1 : bridge_->port() + 1; }

  Gate gate_;
  Arrivals slow_started_;
  Site site_;
  App app_;
  MainLoop loop_{app_};
  std::unique_ptr<HttpBridge> bridge_;
  http::Client client_ = *http::Client::build(kHangGuard.count());
};

TEST_F(HttpBridgeTest, AtOnceRunsOnTheMainThreadAndWhenDoneOnAWorker) {
  EXPECT_EQ(invoke("where").body, (json{{"ok", true}, {"value", {{"main", true}}}}));
  EXPECT_EQ(invoke("where_later").body, (json{{"ok", true}, {"value", {{"main", false}}}}));
  // Answered at once, but its work is not on windows: the task runtime.
  EXPECT_EQ(invoke("where_store").body, (json{{"ok", true}, {"value", {{"main", false}}}}));
  EXPECT_EQ(invoke("add", {{"a", 2}, {"b", 40}}).body, (json{{"ok", true}, {"value", 42}}));
  EXPECT_EQ(invoke("add_later", {{"a", -2}, {"b", 1}}).body, (json{{"ok", true}, {"value", -1}}));
}

TEST_F(HttpBridgeTest, ArgumentsArriveAsSentAndDefaultToAnEmptyObject) {
  json args = {{"text", "議事録"}, {"list", {1, nullptr, 2.5}}, {"nested", {{"k", "v"}}}};
  EXPECT_EQ(invoke("echo", args).body, (json{{"ok", true}, {"value", args}}));
  Answer bare = post_body(R"({"cmd":"echo"})", {{"X-Quil-Key", bridge_->secret()}});
  EXPECT_EQ(bare.status, 200);
  EXPECT_EQ(bare.body, (json{{"ok", true}, {"value", json::object()}}));
}

TEST_F(HttpBridgeTest, RejectionsArePassedOnAsTheCommandsAnswerWithTheirKind) {
  struct Case {
    std::string cmd;
    json args;
    std::string error;
    std::string kind;
    std::string code;  // none when empty
  } cases[] = {
      {"add", {{"a", 1}}, "invalid args `b` for command `add`: command add missing required key b", "invalid_input"},
      {"add", {{"a", "x"}, {"b", 1}}, "invalid args `a` for command `add`: invalid type: string \"x\", expected an integer",
       "invalid_input"},
      {"add_later", json::object(), "invalid args `a` for command `add_later`: command add_later missing required key a",
       "invalid_input"},
      {"fail", json::object(), "boom", "other"},
      {"refused_later", json::object(), "api error 401: nope", "key_refused"},
      // An outside status a page tells apart from others of its kind.
      {"refused_with_status", json::object(), "api error 404: no such database", "service_failed", "http_404"},
      {"unset_up", json::object(),
       "state not managed for field `service` on command `unset_up`. You must call `.manage()` before using this command",
       "not_configured"},
      {"Add", json::object(), "Command Add not found", "unknown_command"},
      {"add ", json::object(), "Command add  not found", "unknown_command"},
      {"", json::object(), "Command  not found", "unknown_command"},
  };
  for (const auto& c : cases) {
    Answer answer = invoke(c.cmd, c.args);
    EXPECT_EQ(answer.status, 200) << c.cmd;
    json expected = {{"ok", false}, {"error", c.error}, {"kind", c.kind}};
    if (!c.code.empty()) expected["code"] = c.code;
    EXPECT_EQ(answer.body, expected) << c.cmd;
  }
}

TEST_F(HttpBridgeTest, MalformedCallsAreBadRequests) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "request body is not valid JSON"},
      {"{\"cmd\":\"add\"", "request body is not valid JSON"},
      {"[\"add\"]", "request body must be a JSON object"},
      {"\"add\"", "request body must be a JSON object"},
      {"{\"args\":{}}", "request body needs a string \"cmd\""},
      {"{\"cmd\":5}", "request body needs a string \"cmd\""},
  };
  for (const auto& c : cases) {
    Answer answer = post_body(c.body, {{"X-Quil-Key", bridge_->secret()}});
    EXPECT_EQ(answer.status, 400) << c.body;
    EXPECT_EQ(answer.body, rejection(c.error)) << c.body;
  }
}

TEST_F(HttpBridgeTest, CallsWithoutTheKeyAreUnauthorized) {
  const std::string& key = bridge_->secret();
  std::string call = R"({"cmd":"where"})";
  struct Case {
    std::string name;
    http::Request request;
  } cases[] = {
      {"no key", http::Request::post(base() + "/__quil/invoke").bytes(call)},
      {"wrong key", http::Request::post(base() + "/__quil/invoke").bytes(call).header("X-Quil-Key", std::string(64, 'a'))},
      {"key cut short", http::Request::post(base() + "/__quil/invoke").bytes(call).header("X-Quil-Key", key.substr(1))},
      {"key with more", http::Request::post(base() + "/__quil/invoke").bytes(call).header("X-Quil-Key", key + "0")},
      {"key in the query", http::Request::post(base() + "/__quil/invoke?key=" + key).bytes(call)},
      {"events without key", http::Request::get(base() + "/__quil/events?label=main")},
      {"events with wrong key", http::Request::get(base() + "/__quil/events?key=" + key.substr(1) + "x")},
      {"events key as header", http::Request::get(base() + "/__quil/events").header("X-Quil-Key", key)},
  };
  for (const auto& c : cases) {
    Answer answer = answer_of(client_.send(c.request));
    EXPECT_EQ(answer.status, 401) << c.name;
    EXPECT_EQ(answer.body, rejection("missing or wrong key")) << c.name;
  }
}

TEST_F(HttpBridgeTest, OnlyOwnHostAndOriginAreAnswered) {
  std::string port = std::to_string(bridge_->port());
  std::string other = std::to_string(other_port());
  struct Case {
    std::string host;  // empty: the client's own
    std::string origin;  // empty: none
    int status;
  } cases[] = {
      {"evil.example:" + port, "", 403},
      {"127.0.0.1:" + other, "", 403},
      {"localhost", "", 403},
      {"127.0.0.1", "", 403},
      {"localhost:" + port, "", 200},
      {"LocalHost:" + port, "", 200},
      {"", "http://evil.example", 403},
      {"", "null", 403},
      {"", "https://127.0.0.1:" + port, 403},
      {"", "http://127.0.0.1:" + other, 403},
      {"", "http://127.0.0.1:" + port + ".evil.example", 403},
      {"", "http://127.0.0.1:" + port, 200},
      {"", "http://localhost:" + port, 200},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/__quil/invoke", "/"}) {
      auto request = std::string_view(path) == "/"
                         ? http::Request::get(base() + path)
                         : http::Request::post(base() + path).bytes(R"({"cmd":"where"})", "application/json");
      request.header("X-Quil-Key", bridge_->secret());
      if (!c.host.empty()) request.header("Host", c.host);
      if (!c.origin.empty()) request.header("Origin", c.origin);
      Answer answer = answer_of(client_.send(request));
      std::string label = path + (" host " + c.host) + " origin " + c.origin;
      EXPECT_EQ(answer.status, c.status) << label;
      if (c.status == 403) {
        EXPECT_EQ(answer.body, rejection(c.host.empty() ? "forbidden origin" : "forbidden host")) << label;
      }
    }
  }
}

TEST_F(HttpBridgeTest, RefusedHostWinsOverMissingKey) {
  auto request = http::Request::post(base() + "/__quil/invoke").bytes(R"({"cmd":"where"})").header("Host", "evil.example");
  EXPECT_EQ(answer_of(client_.send(request)).status, 403);
}

TEST_F(HttpBridgeTest, PeersOtherThanLoopbackAddressAreRefused) {
  std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge_->port()) +
                        "\r\nConnection: close\r\n\r\n";
  std::string refused = raw_exchange(bridge_->port(), request, "127.0.0.2");
  EXPECT_EQ(status_of(refused), 403);
  EXPECT_NE(refused.find(R"({"ok":false,"error":"forbidden peer"})"), std::string::npos);
  EXPECT_EQ(status_of(raw_exchange(bridge_->port(), request)), 200);
}

TEST_F(HttpBridgeTest, PagesAreServedWithTheirTypeAndPolicy) {
  struct Case {
    std::string path;
    std::string type;
    std::string body;
  } cases[] = {
      {"/", "text/html; charset=utf-8", "<html>会議</html>"},
      {"/index.html", "text/html; charset=utf-8", "<html>会議</html>"},
      {"/app.js", "text/javascript; charset=utf-8", "invoke('x');"},
  };
  for (const auto& c : cases) {
    auto res = client_.send(http::Request::get(base() + c.path));
    ASSERT_TRUE(res) << res.error().detail;
    EXPECT_EQ(res->status, 200) << c.path;
    EXPECT_EQ(res->body, c.body) << c.path;
    EXPECT_EQ(res->header("Content-Type"), c.type) << c.path;
    EXPECT_EQ(res->header("Content-Security-Policy"), kCsp) << c.path;
    EXPECT_EQ(res->header("X-Content-Type-Options"), "nosniff") << c.path;
    EXPECT_EQ(res->header("Cache-Control"), "no-store") << c.path;
  }
  auto missing = client_.send(http::Request::get(base() + "/missing.js"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(site_.asked(), (std::vector<std::string>{"/index.html", "/index.html", "/app.js", "/missing.js"}));
}

TEST_F(HttpBridgeTest, PathsLeavingTheTableAreRefusedBeforeTheLookUp) {
  const char* targets[] = {
      "/../index.html",     "/%2e%2e/index.html", "/app/../index.html", "/index.html%00.js", "/..%5cindex.html",
      "/%5c..%5cindex.html", "/./index.html",      "/.%2findex.html",    "//index.html",      "/app.js/..",
  };
  for (const char* target : targets) {
    std::string answer = raw_exchange(bridge_->port(), std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                           std::to_string(bridge_->port()) +
                                                           "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_of(answer), 400) << target;
    EXPECT_EQ(answer.find("<html>"), std::string::npos) << target;
  }
  EXPECT_TRUE(site_.asked().empty());
}

TEST_F(HttpBridgeTest, EventsReachTheStreamsOfTheirWindows) {
  StreamReader main(client_, events_url("main"));
  StreamReader bar(client_, events_url("floating-bar"));
  ASSERT_TRUE(main.opened());
  ASSERT_TRUE(bar.opened());
  app_.emit("tick", {{"n", 1}, {"title", "定例会議"}});
  app_.emit_to("floating-bar", "bar-only", "x");
  app_.emit_to("main", "main-only", nullptr);
  app_.emit_to("tray-popup", "elsewhere", 0);
  app_.emit("last", true);
  EXPECT_EQ(main.data_lines(3), (std::vector<std::string>{R"({"event":"tick","payload":{"n":1,"title":"定例会議"}})",
                                                          R"({"event":"main-only","payload":null})",
                                                          R"({"event":"last","payload":true})"}));
  EXPECT_EQ(bar.data_lines(3), (std::vector<std::string>{R"({"event":"tick","payload":{"n":1,"title":"定例会議"}})",
                                                         R"({"event":"bar-only","payload":"x"})",
                                                         R"({"event":"last","payload":true})"}));
  bridge_->stop();
  for (auto* reader : {&main, &bar}) {
    auto ended = reader->ended();
    ASSERT_TRUE(ended) << ended.error().detail;  // a clean end of the body, not a cut connection
    EXPECT_EQ(ended->status, 200);
    EXPECT_EQ(ended->header("Content-Type"), "text/event-stream");
  }
}

// Every page opens a stream and drops it when it navigates away. With the
// heartbeat an hour off, only noticing the closed connection can end those
// streams; a bridge that missed it would hit its connection cap long before
// this many pages and never open the next stream.
TEST_F(HttpBridgeTest, StreamsOfPagesThatLeftHoldNoConnectionThread) {
  bridge_->stop();
  auto quiet = HttpBridge::start(app_, site_.provider(), kCsp, std::chrono::hours(1));
  ASSERT_TRUE(quiet) << quiet.error();
  bridge_ = std::move(*quiet);
  constexpr int kPages = 96;  // half again the connections one peer may hold
  for (int page = 0; page < kPages; ++page) {
    ASSERT_TRUE(open_and_drop_stream(bridge_->port(), bridge_->secret())) << "page " << page;
  }
  StreamReader main(client_, events_url("main"));
  ASSERT_TRUE(main.opened());
  app_.emit("tick", 1);
  EXPECT_EQ(main.data_lines(1), (std::vector<std::string>{R"({"event":"tick","payload":1})"}));
  EXPECT_EQ(invoke("add", {{"a", 2}, {"b", 3}}).body, (json{{"ok", true}, {"value", 5}}));
  bridge_->stop();
}

TEST_F(HttpBridgeTest, AStartAfterStopHasANewPortAndKey) {
  int old_port = bridge_->port();
  std::string old_key = bridge_->secret();
  EXPECT_EQ(bridge_->url(), "http://127.0.0.1:" + std::to_string(old_port) + "/#key=" + old_key);
  EXPECT_EQ(old_key.size(), 64u);
  bridge_->stop();
  bridge_->stop();  // idempotent
  auto again = HttpBridge::start(app_, site_.provider(), kCsp);
  ASSERT_TRUE(again) << again.error();
  bridge_ = std::move(*again);
  EXPECT_NE(bridge_->port(), old_port);
  EXPECT_NE(bridge_->secret(), old_key);
  EXPECT_EQ(invoke("add", {{"a", 1}, {"b", 1}}).body, (json{{"ok", true}, {"value", 2}}));
  EXPECT_EQ(post_body(R"({"cmd":"where"})", {{"X-Quil-Key", old_key}}).status, 401);
}

TEST_F(HttpBridgeTest, ASlowCommandAnsweredWhenDoneHoldsUpNoOtherCall) {
  std::future<Answer> first = std::async(std::launch::async, [&] { return invoke("slow"); });
  std::future<Answer> second = std::async(std::launch::async, [&] { return invoke("slow"); });
  ASSERT_TRUE(slow_started_.await(2));  // both slow calls are running at once
  EXPECT_EQ(invoke("where_later").body, (json{{"ok", true}, {"value", {{"main", false}}}}));
  // Answered at once, but its work is not on windows: the task runtime.
  EXPECT_EQ(invoke("where_store").body, (json{{"ok", true}, {"value", {{"main", false}}}}));
  EXPECT_EQ(invoke("where").body, (json{{"ok", true}, {"value", {{"main", true}}}}));
  gate_.open();
  EXPECT_EQ(first.get().body, (json{{"ok", true}, {"value", "released"}}));
  EXPECT_EQ(second.get().body, (json{{"ok", true}, {"value", "released"}}));
}

// ---------------------------------------------------------------------------
// Limits, deadlines and hostile clients

json body_of(const std::string& answer) {
  size_t start = answer.find("\r\n\r\n");
  return start == std::string::npos ? json() : json::parse(answer.substr(start + 4), nullptr, false);
}

std::string chunk(size_t size) { return fmt::format("{:x}\r\n{}\r\n", size, std::string(size, ' ')); }

class HttpBridgeLimitsTest : public HttpBridgeTest {
 protected:
  BridgeLimits limits() const override { return {.header_bytes = 1024, .header_fields = 16, .body_bytes = 1024}; }
  // The start of a request with its Host line and "Connection: close".
  std::string head(std::string_view request_line) const {
    return fmt::format("{}\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n", request_line, bridge_->port());
  }
  std::string key() const { return "X-Quil-Key: " + bridge_->secret() + "\r\n"; }
};

TEST_F(HttpBridgeLimitsTest, RequestsPastTheLimitsOrMalformedAreRefused) {
  std::string fields;
  for (int i = 0; i < 20; ++i) fields += "X-F: 1\r\n";
  const std::string invoke_line = "POST /__quil/invoke HTTP/1.1";
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string error;
  } cases[] = {
      {"long field", head("GET / HTTP/1.1") + "X-Long: " + std::string(2000, 'a') + "\r\n\r\n", 431,
       "request header too large"},
      {"long target", head("GET /" + std::string(2000, 'a') + " HTTP/1.1") + "\r\n", 431, "request header too large"},
      {"many small fields", head("GET / HTTP/1.1") + fields + "\r\n", 431, "request header too large"},
      {"body past the limit", head(invoke_line) + key() + "Content-Length: 1025\r\n\r\n" + std::string(1025, ' '),
       413, "request body too large"},
      {"chunked body past the limit",
       head(invoke_line) + key() + "Transfer-Encoding: chunked\r\n\r\n" + chunk(600) + chunk(600) + "0\r\n\r\n", 413,
       "request body too large"},
      {"huge length without the key", head(invoke_line) + "Content-Length: 400000000\r\n\r\n", 401,
       "missing or wrong key"},
      {"huge length from a wrong host",
       "POST /__quil/invoke HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 400000000\r\n\r\n", 403,
       "forbidden host"},
      {"no request line", "\x01\x02 nonsense\r\n\r\n", 400, "bad request"},
      {"field without a colon", head("GET / HTTP/1.1") + "Broken field\r\n\r\n", 400, "bad request"},
      {"bad chunk size", head(invoke_line) + key() + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400, "bad request"},
      {"invoke with GET", head("GET /__quil/invoke HTTP/1.1") + key() + "\r\n", 405, "method not allowed"},
      {"invoke with PUT", head("PUT /__quil/invoke HTTP/1.1") + key() + "Content-Length: 2\r\n\r\n{}", 405,
       "method not allowed"},
      {"page with POST", head("POST /index.html HTTP/1.1") + "Content-Length: 0\r\n\r\n", 405, "method not allowed"},
      {"page with a body", head("GET / HTTP/1.1") + "Content-Length: 4\r\n\r\nbody", 413, "request body too large"},
  };
  for (const auto& c : cases) {
    std::string answer = raw_exchange(bridge_->port(), c.request);
    EXPECT_EQ(status_of(answer), c.status) << c.name << ": " << answer.substr(0, 300);
    EXPECT_EQ(body_of(answer), rejection(c.error)) << c.name;
  }
  EXPECT_TRUE(site_.asked().empty());
}

TEST_F(HttpBridgeLimitsTest, ARequestRightAtTheLimitsIsServed) {
  const std::string empty_call = R"({"cmd":"echo","args":{"p":""}})";
  const std::string padding(1024 - empty_call.size(), 'a');
  const std::string call = R"({"cmd":"echo","args":{"p":")" + padding + R"("}})";
  std::string fields;  // with Host, Connection, the key and the length: the 16 allowed
  for (int i = 0; i < 12; ++i) fields += "X-F: 1\r\n";
  std::string answer = raw_exchange(bridge_->port(), head("POST /__quil/invoke HTTP/1.1") + key() + fields +
                                                         "Content-Length: 1024\r\n\r\n" + call);
  EXPECT_EQ(status_of(answer), 200) << answer.substr(0, 300);
  EXPECT_EQ(body_of(answer), (json{{"ok", true}, {"value", {{"p", padding}}}}));
}

class HttpBridgeDeadlineTest : public HttpBridgeTest {
 protected:
  BridgeLimits limits() const override {
    using std::chrono::milliseconds;
    return {.first_byte = milliseconds(150), .keep_alive = milliseconds(150), .request = milliseconds(300),
            .write = milliseconds(300)};
  }
};

TEST_F(HttpBridgeDeadlineTest, ConnectionsThatKeepTheBridgeWaitingAreClosed) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(bridge_->port()) + "\r\n";
  struct Case {
    std::string name;
    std::function<void(RawSocket&)> behave;
    std::string answer;  // how what the bridge sent begins
  } cases[] = {
      {"silent", [](RawSocket&) {}, ""},
      {"head a line at a time",
       [&](RawSocket& s) {
         s.send("GET / HTTP/1.1\r\n" + host);
         for (int i = 0; i < 40 && s.send("X-Slow: 1\r\n"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
       },
       ""},
      {"body cut short",
       [&](RawSocket& s) {
         s.send("POST /__quil/invoke HTTP/1.1\r\n" + host + "X-Quil-Key: " + bridge_->secret() +
                "\r\nContent-Length: 100\r\n\r\n{\"cmd\"");
       },
       ""},
      {"quiet after an answer", [&](RawSocket& s) { s.send("GET / HTTP/1.1\r\n" + host + "\r\n"); }, "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    auto started = std::chrono::steady_clock::now();
    RawSocket socket(bridge_->port());
    c.behave(socket);
    std::string got = socket.read();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << c.name;
    EXPECT_TRUE(got.starts_with(c.answer)) << c.name << ": " << got.substr(0, 100);
    if (c.answer.empty()) {
      EXPECT_EQ(got, "") << c.name;
    }
  }
  EXPECT_EQ(invoke("add", {{"a", 1}, {"b", 2}}).body, (json{{"ok", true}, {"value", 3}}));
}

// A reader that takes nothing more cannot hold stop() up.
TEST_F(HttpBridgeDeadlineTest, StopIsNotHeldUpByAStalledReader) {
  RawSocket reader(bridge_->port());
  ASSERT_TRUE(reader.send(events_request(bridge_->port(), bridge_->secret())));
  ASSERT_NE(reader.read(": ready"), "");
  const std::string big(256 * 1024, 'x');
  for (int i = 0; i < 64; ++i) app_.emit("big", big);  // more than the socket buffers hold
  auto started = std::chrono::steady_clock::now();
  bridge_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

class HttpBridgeCapTest : public HttpBridgeTest {
 protected:
  BridgeLimits limits() const override { return {.connections_per_peer = 3, .connections = 5}; }
};

TEST_F(HttpBridgeCapTest, AtTheCapsTheOldestConnectionWaitingForARequestMakesRoom) {
  std::vector<std::unique_ptr<RawSocket>> others;  // one peer at its cap, another below it
  for (const char* peer : {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.3"}) {
    others.push_back(std::make_unique<RawSocket>(bridge_->port(), peer));
  }
  std::vector<std::unique_ptr<RawSocket>> own;
  for (int i = 0; i < 3; ++i) own.push_back(std::make_unique<RawSocket>(bridge_->port()));
  // The own peer's cap makes its new connections close its own oldest; the
  // total cap, first of all the other peer's oldest.
  EXPECT_EQ(invoke("add", {{"a", 1}, {"b", 1}}).body, (json{{"ok", true}, {"value", 2}}));
  std::vector<bool> closed;
  for (auto& socket : others) closed.push_back(socket->closed_by_bridge());
  for (auto& socket : own) closed.push_back(socket->closed_by_bridge());
  EXPECT_EQ(closed, (std::vector<bool>{true, true, false, false, true, false, false}));
}

TEST_F(HttpBridgeCapTest, ConnectionsBusyWithStreamsAreNotClosedToMakeRoom) {
  std::vector<std::unique_ptr<RawSocket>> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(std::make_unique<RawSocket>(bridge_->port()));
    ASSERT_TRUE(streams.back()->send(events_request(bridge_->port(), bridge_->secret())));
    ASSERT_NE(streams.back()->read(": ready"), "");
  }
  RawSocket refused(bridge_->port());
  refused.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge_->port()) + "\r\n\r\n");
  EXPECT_EQ(refused.read(), "");
  app_.emit("tick", 1);
  for (auto& stream : streams) {
    EXPECT_NE(stream->read(R"({"event":"tick","payload":1})"), "");
    EXPECT_FALSE(stream->closed_by_bridge());
  }
}

// Peak resident memory since reset_peak_memory(), in bytes.
size_t peak_memory() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }
size_t resident_memory() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// Misbehaving local clients, kept up until finish(): connections held open
// by the test, and threads that repeat an abusive request on new
// connections, checking what the bridge answers each time.
class Attack {
 public:
  static constexpr size_t kFloodBytes = 400 * 1024 * 1024;

  Attack(App& app, int port, std::string key) : app_(app), port_(port), key_(std::move(key)) {}
  ~Attack() { finish(); }

  // n connections that never send a byte.
  void idle(int n) {
    for (int i = 0; i < n; ++i) open();
  }
  // n request heads that never end: each gets a field line every 100 ms.
  void trickle(int n) {
    std::vector<RawSocket*> heads;
    for (int i = 0; i < n; ++i) {
      heads.push_back(&open());
      heads.back()->send("GET / HTTP/1.1\r\n" + host());
    }
    threads_.emplace_back([this, heads] {
      while (!stopping_) {
        for (auto* head : heads) head->send("X-Trickle: 1\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  // n keyed event streams whose readers take nothing after ": ready".
  void streams(int n) {
    for (int i = 0; i < n; ++i) open_stream();
  }
  // n connections at a time sending header lines without end.
  void header_floods(int n) {
    std::string lines;
    for (int i = 0; lines.size() < 64 * 1024; ++i) lines += fmt::format("X-Flood-{}: {}\r\n", i, std::string(40, 'f'));
    for (int i = 0; i < n; ++i) repeat("GET / HTTP/1.1\r\n" + host(), lines, 431);
  }
  // Bodies far past the limit: announced to a call with and without the
  // key and to a page, and chunked without end.
  void huge_bodies() {
    const std::string invoke = "POST /__quil/invoke HTTP/1.1\r\n" + host();
    const std::string zeros(64 * 1024, '0');
    const std::string length = fmt::format("Content-Length: {}\r\n\r\n", kFloodBytes);
    repeat(invoke + "X-Quil-Key: " + key_ + "\r\n" + length, zeros, 413);
    repeat(invoke + length, zeros, 401);
    repeat("GET / HTTP/1.1\r\n" + host() + length, zeros, 413);
    repeat(invoke + "X-Quil-Key: " + key_ + "\r\nTransfer-Encoding: chunked\r\n\r\n",
           fmt::format("{:x}\r\n{}\r\n", zeros.size(), zeros), 413);
  }
  // A keyed stream that stops reading while 128 MB of events come.
  void stalled_reader() {
    stalled_ = &open_stream();
    stalled_since_ = std::chrono::steady_clock::now();
    threads_.emplace_back([this] {
      const std::string big(64 * 1024, 'x');
      for (int i = 0; i < 2048; ++i) app_.emit("big", big);
    });
  }

  // Waits until every repeating client has been answered `rounds` times.
  bool await_rounds(int rounds) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kHangGuard, [&] {
      return std::all_of(rounds_.begin(), rounds_.end(), [&](int done) { return done >= rounds; });
    });
  }
  // Stops the threads; the held connections stay open until destruction.
  void finish() {
    stopping_ = true;
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }
  std::vector<std::string> faults() {
    std::lock_guard lock(mutex_);
    return faults_;
  }
  size_t closed_by_bridge() const {
    return std::count_if(held_.begin(), held_.end(), [](const auto& socket) { return socket->closed_by_bridge(); });
  }
  // Reads the stalled stream to its end: how many bytes came, and the last
  // few of them.
  // How long the stalled reader had read nothing when this is called.
  std::chrono::steady_clock::duration stalled_for() const { return std::chrono::steady_clock::now() - stalled_since_; }
  std::pair<size_t, std::string> drain_stalled() {
    size_t total = 0;
    std::string tail;
    for (std::string part; !(part = stalled_->read_some()).empty();) {
      total += part.size();
      tail = (tail + part).substr(std::max<size_t>(tail.size() + part.size(), 16) - 16);
    }
    return {total, tail};
  }

 private:
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }
  RawSocket& open() { return *held_.emplace_back(std::make_unique<RawSocket>(port_)); }
  RawSocket& open_stream() {
    RawSocket& socket = open();
    socket.send(events_request(port_, key_));
    socket.read(": ready");
    return socket;
  }
  // On new connections until finish(): sends head, then block after block
  // until the bridge ends the connection, and checks its answer.
  void repeat(std::string head, std::string block, int status) {
    size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      index = rounds_.size();
      rounds_.push_back(0);
    }
    threads_.emplace_back([this, index, head = std::move(head), block = std::move(block), status] {
      while (!stopping_) {
        RawSocket socket(port_);
        size_t sent = 0;
        for (bool ok = socket.send(head); ok && !stopping_ && sent < kFloodBytes; sent += block.size()) {
          ok = socket.send(block);
        }
        if (stopping_) break;  // cut short: no answer to wait for
        std::string answer = socket.read();
        std::lock_guard lock(mutex_);
        if (status_of(answer) != status) {
          faults_.push_back(fmt::format("{}: {}", status, answer.substr(0, 200)));
        }
        if (sent >= kFloodBytes) faults_.push_back(fmt::format("{}: all {} bytes taken", status, sent));
        ++rounds_[index];
        cv_.notify_all();
      }
    });
  }

  App& app_;
  int port_;
  std::string key_;
  std::vector<std::unique_ptr<RawSocket>> held_;
  RawSocket* stalled_ = nullptr;
  std::chrono::steady_clock::time_point stalled_since_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int> rounds_;
  std::vector<std::string> faults_;
};

// Each local client here once kept a keyed call from being answered for
// half a minute or more, or grew the process by gigabytes. Under each, with
// the product's limits, the pages and both kinds of command answer within
// 2 s and the process grows by less than 64 MB.
constexpr size_t kMaxGrowth = 64 * 1024 * 1024;

TEST_F(HttpBridgeTest, KeyedCallsAreAnsweredPromptlyWhateverOtherLocalClientsDo) {
  struct Case {
    std::string name;
    std::function<void(Attack&)> start;
    std::function<void(Attack&)> check;
  } cases[] = {
      {"idle sockets", [](Attack& a) { a.idle(100); },
       // Past the per-peer cap the oldest idle connections were closed.
       [](Attack& a) { EXPECT_GE(a.closed_by_bridge(), 36u); }},
      {"header trickle", [](Attack& a) { a.trickle(32); }, {}},
      {"open event streams", [](Attack& a) { a.streams(32); }, [](Attack& a) { EXPECT_EQ(a.closed_by_bridge(), 0u); }},
      {"header floods", [](Attack& a) { a.header_floods(6); }, {}},
      {"huge bodies", [](Attack& a) { a.huge_bodies(); }, {}},
      {"stalled event reader", [](Attack& a) { a.stalled_reader(); },
       [](Attack& a) {
         // A write to the stream that waits past its deadline (a reader
         // that reads nothing for that long, as a loaded machine can make
         // this one) ends the connection where it stands; a reader back
         // before then reads on to the last chunk, a clean end. Either way
         // the stream ends (the drain reads to the connection's end).
         const bool back_in_time = a.stalled_for() < BridgeLimits{}.write - std::chrono::seconds(2);
         auto [bytes, tail] = a.drain_stalled();
         if (back_in_time) {
           EXPECT_TRUE(tail.ends_with("0\r\n\r\n")) << tail;
         }
         EXPECT_LT(bytes, kMaxGrowth);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_peak_memory();
    const size_t before = resident_memory();
    {
      Attack attack(app_, bridge_->port(), bridge_->secret());
      c.start(attack);
      for (int round = 0; round < 3; ++round) {
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(invoke("add", {{"a", round}, {"b", 1}}).body, (json{{"ok", true}, {"value", round + 1}}));
        EXPECT_EQ(invoke("add_later", {{"a", round}, {"b", 2}}).body, (json{{"ok", true}, {"value", round + 2}}));
        auto page = client_.send(http::Request::get(base() + "/"));
        EXPECT_TRUE(page && page->status == 200);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
      }
      EXPECT_TRUE(attack.await_rounds(1));
      attack.finish();
      EXPECT_LT(peak_memory() - std::min(before, peak_memory()), kMaxGrowth);
      EXPECT_EQ(attack.faults(), std::vector<std::string>{});
      if (c.check) c.check(attack);
    }
  }
}

// A host whose main loop has ended drops what is posted to it; a call
// waiting for the main thread must then be answered by stop().
TEST(HttpBridgeStop, AnswersCallsWaitingOnAMainLoopThatIsGone) {
  App app;
  std::atomic<int> runs = 0;
  app.commands().at_once("count", kWindows, [&runs](CallContext&) -> CommandResult { return ++runs; });
  std::mutex mutex;
  std::vector<std::function<void()>> dropped;
  Arrivals posted;
  app.set_main_executor(
      [&](std::function<void()> f) {
        std::lock_guard lock(mutex);
        dropped.push_back(std::move(f));
        posted.arrive();
      },
      std::thread::id{});
  Site site;
  auto bridge = HttpBridge::start(app, site.provider(), kCsp);
  ASSERT_TRUE(bridge) << bridge.error();
  auto client = *http::Client::build(kHangGuard.count());
  std::future<Answer> call = std::async(std::launch::async, [&] {
    return answer_of(client.send(http::Request::post("http://127.0.0.1:" + std::to_string((*bridge)->port()) +
                                                     "/__quil/invoke")
                                     .header("X-Quil-Key", (*bridge)->secret())
                                     .bytes(R"({"cmd":"count"})", "application/json")));
  });
  ASSERT_TRUE(posted.await(1));
  (*bridge)->stop();
  Answer answer = call.get();
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, rejection("the HTTP bridge is stopping"));
  // Should the loop run the work late after all, the abandoned call stays undone.
  std::lock_guard lock(mutex);
  for (auto& f : dropped) f();
  EXPECT_EQ(runs, 0);
}

TEST(HttpBridgeRequested, ByFlagOrEnvironment) {
  struct Case {
    std::vector<std::string> args;
    const char* env;  // nullptr: unset
    bool requested;
  } cases[] = {
      {{"quil"}, nullptr, false},
      {{"quil", "--http-bridge"}, nullptr, true},
      {{"quil", "--headless", "--http-bridge"}, nullptr, true},
      {{"quil", "--http-bridge=1"}, nullptr, false},
      {{"quil", "http-bridge"}, nullptr, false},
      {{"quil"}, "1", true},
      {{"quil"}, "0", false},
      {{"quil"}, "true", false},
      {{"quil"}, "", false},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env;
    if (c.env) {
      env.set("QUIL_HTTP_BRIDGE", c.env);
    } else {
      env.unset("QUIL_HTTP_BRIDGE");
    }
    std::vector<char*> argv;
    for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    EXPECT_EQ(http_bridge_requested(static_cast<int>(argv.size()), argv.data()), c.requested)
        << c.args.back() << " env " << (c.env ? c.env : "unset");
  }
}

}  // namespace
}  // namespace quil::shell
