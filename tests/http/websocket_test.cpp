#include "http/websocket.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/eventually.hpp"
#include "support/own_threads.hpp"
#include "support/ws_fake.hpp"
#include "util/owned_threads.hpp"

namespace quil::http::websocket_test {
namespace {

using quil::testing::WsFakeFrame;
using quil::testing::WsFakeServer;
using quil::testing::WsFakeSession;

std::shared_ptr<WebSocket> connect_to(const WsFakeServer& fake, const std::string& target = "/") {
  auto ws = WebSocket::connect(fake.url() + target, {{"X-Trace", "t1"}});
  EXPECT_TRUE(ws.has_value()) << ws.error();
  return ws ? *ws : nullptr;
}

TEST(WebSocketClient, MessagesBothWaysAndTheUpgradeAsSent) {
  WsFakeServer fake([](WsFakeSession& s) {
    while (auto frame = s.read()) {
      if (frame->data == "bye") break;
      s.send_text((frame->text ? "text:" : "binary:") + frame->data);
    }
    s.close(4000, "done here");
  });
  auto ws = connect_to(fake, "/path?q=1");
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->send_text("hello"));
  ASSERT_TRUE(ws->send_binary(std::string("\x00\x01", 2)));
  EXPECT_EQ(ws->read()->data, "text:hello");
  EXPECT_EQ(ws->read()->data, std::string("binary:\x00\x01", 9));
  ASSERT_TRUE(ws->send_text("bye"));
  auto close = ws->read();
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->kind, WsMessage::Kind::Close);
  EXPECT_EQ(close->close_code, 4000);
  EXPECT_EQ(close->data, "done here");
  auto after = ws->read();
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().kind, WsEnd::Kind::Ended);
  EXPECT_FALSE(ws->send_text("late").has_value());
  auto upgrade = fake.upgrade(0);
  EXPECT_EQ(upgrade.target, "/path?q=1");
  EXPECT_EQ(upgrade.header("X-Trace"), "t1");
  EXPECT_EQ(upgrade.header("Host"), fake.url().substr(5));
}

TEST(WebSocketClient, MessagesThatArriveAfterOurCloseAreStillDelivered) {
  WsFakeServer fake([](WsFakeSession& s) {
    s.read_until([](const WsFakeFrame& f) { return f.data == "commit"; });
    // Our close is already on its way: the service answers the commit first.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s.send_text("final words");
  });
  auto ws = connect_to(fake);
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->send_text("commit"));
  ws->close();
  EXPECT_FALSE(ws->send_text("after close").has_value());
  auto last = ws->read();
  ASSERT_TRUE(last.has_value()) << last.error().detail;
  EXPECT_EQ(last->data, "final words");
  auto end = ws->read();
  EXPECT_TRUE(!end.has_value() || end->kind == WsMessage::Kind::Close);
  ASSERT_TRUE(fake.wait([](const WsFakeServer& f) { return f.finished(0); }));
  auto frames = fake.frames(0);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[1].close);
}

TEST(WebSocketClient, AnAbruptDropEndsReadingWithoutAClose) {
  WsFakeServer fake([](WsFakeSession& s) {
    s.send_text("one");
    s.drop();
  });
  auto ws = connect_to(fake);
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->read()->data, "one");
  auto end = ws->read();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().kind, WsEnd::Kind::Ended);
}

TEST(WebSocketClient, ConnectRefusesUnsafeOrBrokenRequests) {
  WsFakeServer fake;
  const std::string port = fake.url().substr(fake.url().rfind(':'));
  struct Case {
    std::string url;
    std::vector<Header> headers;
    std::string error;  // "" : any transport error
    quil::ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1" + port, {}, "invalid WebSocket URL", quil::ErrorKind::NotConfigured},
      {"ws://user@127.0.0.1" + port, {}, "invalid WebSocket URL", quil::ErrorKind::NotConfigured},
      {"ws://127.0.0.1:99999", {}, "invalid WebSocket URL", quil::ErrorKind::NotConfigured},
      {"ws://example.com/stt", {}, "plain ws is only allowed to a loopback address", quil::ErrorKind::NotConfigured},
      {"ws://127.0.0.1" + port, {{"X-Key", "a\r\nInjected: 1"}}, "invalid value for header X-Key", quil::ErrorKind::InvalidInput},
      {"ws://127.0.0.1" + port, {{"Bad Name", "v"}}, "invalid value for header Bad Name", quil::ErrorKind::InvalidInput},
      // TLS against a plain server: the handshake fails; the address is not in the text.
      {"wss://127.0.0.1" + port + "/secret-path", {}, "", quil::ErrorKind::Network},
  };
  for (const auto& c : cases) {
    auto ws = WebSocket::connect(c.url, c.headers, WsOptions{.handshake_timeout = std::chrono::seconds(5)});
    ASSERT_FALSE(ws.has_value()) << c.url;
    EXPECT_EQ(ws.error().kind, c.kind) << c.url;
    if (!c.error.empty()) {
      EXPECT_EQ(ws.error().text(), c.error) << c.url;
    } else {
      EXPECT_FALSE(ws.error().text().empty());
      EXPECT_EQ(ws.error().text().find("secret-path"), std::string::npos) << ws.error().text();
    }
  }
  EXPECT_EQ(fake.upgrade(0).target, "") << "the TLS attempt never reached the upgrade";
}

// A service that takes the connection but never answers the upgrade: a
// stop requested meanwhile ends the connect at once, not after the 10 s
// handshake time-out; one requested before the connect ends it too.
TEST(WebSocketClient, ACancelEndsAConnectWhoseUpgradeIsNeverAnswered) {
  using namespace std::chrono_literals;
  WsFakeServer hanging({}, [](size_t) { return quil::testing::WsFakeHandshake::Hang; });
  std::stop_source stop;
  auto connecting = std::async(std::launch::async, [&] {
    return WebSocket::connect(hanging.url(), {}, WsOptions{.handshake_timeout = 10s}, stop.get_token());
  });
  ASSERT_TRUE(hanging.wait([](const WsFakeServer& s) { return s.connections() == 1; }));
  EXPECT_EQ(connecting.wait_for(200ms), std::future_status::timeout) << "the upgrade was never answered";
  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  ASSERT_EQ(connecting.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  auto ws = connecting.get();
  ASSERT_FALSE(ws.has_value());
  EXPECT_EQ(ws.error().text(), "WebSocket connect cancelled");

  auto again = WebSocket::connect(hanging.url(), {}, WsOptions{.handshake_timeout = 10s}, stop.get_token());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "WebSocket connect cancelled");
}

// A peer that answers nothing, not even a ping, and one that stops reading
// what it is sent: each ends the connection by itself. `act` is what the
// session does meanwhile; it must return within a liveness bound far above
// the time-outs (before they existed it waited for ever).
TEST(WebSocketClient, ASilentOrNonReadingPeerEndsTheConnection) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    WsOptions options;  // only the time-out under test is on
    std::function<std::string(WebSocket&)> act;  // the error the session saw
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a silent peer", WsOptions{.handshake_timeout = 5s, .idle_timeout = 400ms, .write_timeout = 0ms},
       [](WebSocket& ws) {
         auto message = ws.read();
         return message ? std::string("a message") : message.error().detail;
       },
       "WebSocket peer silent for 400 ms"},
      {"a peer that never reads", WsOptions{.handshake_timeout = 5s, .idle_timeout = 0ms, .write_timeout = 400ms},
       [](WebSocket& ws) {
         const std::string block(256 << 10, 'a');
         for (int i = 0; i < 1000; ++i) {  // 256 MB: far more than any socket buffers
           if (auto sent = ws.send_binary(block); !sent) return sent.error();
         }
         return std::string("every block was taken");
       },
       "WebSocket write timed out"},
  };
  for (const auto& c : cases) {
    auto fake = std::make_unique<WsFakeServer>([](WsFakeSession& s) { s.hold(); });
    auto ws = WebSocket::connect(fake->url(), {}, c.options);
    ASSERT_TRUE(ws.has_value()) << ws.error();
    auto outcome = std::async(std::launch::async, [&] { return c.act(**ws); });
    const bool ended = outcome.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(ended) << c.name << ": still waiting after 10 s";
    fake.reset();  // lets a session that never ended go
    EXPECT_EQ(outcome.get(), ended ? c.error : "") << c.name;
  }
}


// Quitting with a connection still open: the one whose close the peer has
// answered, the one whose peer never answers it, the one nobody closed.
// The quit closes each socket at once rather than waiting out the closing
// handshake's time-out (10 s by default), every reader is answered, and no
// thread of the WebSocket I/O is left.
TEST(WebSocketClient, TheQuitClosesEveryOpenConnectionAtOnce) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    WsFakeServer::Script script;
    bool close_first = false;
  };
  const std::vector<Case> cases = {
      {"a close the peer answered", {}, true},
      {"a close the peer never answers", [](WsFakeSession& s) { s.hold(); }, true},
      {"a connection nobody closed", [](WsFakeSession& s) { s.hold(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::helper_threads().stop_and_join();  // what earlier tests left
    auto fake = std::make_unique<WsFakeServer>(c.script);
    auto ws = WebSocket::connect(fake->url(), {});
    ASSERT_TRUE(ws.has_value()) << ws.error();
    if (c.close_first) (*ws)->close();
    if (!c.script) {
      ASSERT_TRUE(fake->wait([](const WsFakeServer& f) { return f.finished(0); }));
    }
    const auto quit_at = std::chrono::steady_clock::now();
    util::helper_threads().stop_and_join_within(30s);
    EXPECT_LT(std::chrono::steady_clock::now() - quit_at, 5s);
    EXPECT_EQ(util::helper_threads().running(), 0u);
    EXPECT_TRUE((*ws)->readable()) << "a reader would wait on a connection that is gone";
    // Nor any thread a library started from it, which inherits its name.
    EXPECT_TRUE(quil::testing::no_own_thread_named("quil-ws-io"));
    ws->reset();
    fake.reset();
  }
  // The next connection starts the I/O thread again.
  WsFakeServer echo([](WsFakeSession& s) {
    if (auto frame = s.read()) s.send_text(frame->data);
  });
  auto ws = connect_to(echo);
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->send_text("again"));
  EXPECT_EQ(ws->read()->data, "again");
}

}  // namespace
}  // namespace quil::http::websocket_test
