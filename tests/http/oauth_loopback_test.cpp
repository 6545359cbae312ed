#include "http/oauth_loopback.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <set>
#include <thread>

namespace quil::http {
namespace {

using namespace std::chrono_literals;

// A loopback TCP client that speaks raw bytes, as a browser or a probe would.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void send(std::string_view bytes) const { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

  // Everything the server writes until it closes (or 5 s pass: a liveness bound).
  std::string read_to_close() const {
    std::string out;
    auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) return out;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out + "<still open>";
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::string get(std::string_view target) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n\r\n", target);
}

// A response's status line.
std::string status_of(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

bool port_refuses(uint16_t port) { return !RawClient(port).connected(); }

constexpr std::string_view kState = "s7aTe-9_xyz";

struct Waiting {
  uint16_t port;
  std::future<std::expected<OAuthCallback, OAuthWaitError>> result;
};

Waiting start_wait(OAuthWaitOptions options = {}, std::stop_token stop = {}) {
  auto listener = OAuthLoopback::bind(0, "/oauth/callback", std::string(kState));
  EXPECT_TRUE(listener.has_value()) << listener.error();
  uint16_t port = listener->port();
  options.success_html = "<p>done</p>";
  auto result = std::async(std::launch::async, [l = std::move(*listener), options, stop]() mutable {
    return std::move(l).wait(options, stop);
  });
  return Waiting{port, std::move(result)};
}

TEST(Pkce, VerifierAndChallengeAreBase64UrlOf32BytesAndItsSha256) {
  // RFC 7636 appendix B: the known verifier and its S256 challenge.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  Pkce pkce = make_pkce();
  EXPECT_EQ(pkce.verifier.size(), 43u);
  EXPECT_EQ(pkce.verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(pkce.challenge, pkce_challenge(pkce.verifier));
  std::set<std::string> states;
  for (int i = 0; i < 50; ++i) states.insert(random_state());
  EXPECT_EQ(states.size(), 50u);
  EXPECT_EQ(random_state().size(), 43u);
}

// Requests that must never end the wait: each gets a 400 page, and the real
// callback that follows on another connection is still accepted.
struct Stray {
  const char* name;
  std::string request;
};

class StrayRequest : public ::testing::TestWithParam<Stray> {};

TEST_P(StrayRequest, GetsA400AndTheWaitGoesOn) {
  auto waiting = start_wait();
  {
    RawClient stray(waiting.port);
    stray.send(GetParam().request);
    std::string reply = stray.read_to_close();
    EXPECT_EQ(status_of(reply), "HTTP/1.1 400 Bad Request") << reply;
    EXPECT_EQ(reply.find("done"), std::string::npos);
  }
  ASSERT_EQ(waiting.result.wait_for(0ms), std::future_status::timeout) << "a stray request ended the wait";
  RawClient browser(waiting.port);
  browser.send(get(fmt::format("/oauth/callback?state={}&code=4%2F0Ab+c&scope=x", kState)));
  std::string reply = browser.read_to_close();
  EXPECT_EQ(status_of(reply), "HTTP/1.1 200 OK");
  EXPECT_NE(reply.find("<p>done</p>"), std::string::npos);
  auto result = waiting.result.get();
  ASSERT_TRUE(result.has_value()) << result.error().detail;
  EXPECT_EQ(result->code(), "4/0Ab c");
  EXPECT_EQ(result->param("scope"), "x");
}

INSTANTIATE_TEST_SUITE_P(
    Listener, StrayRequest,
    ::testing::Values(Stray{"favicon", get("/favicon.ico")},
                      Stray{"wrong_state", get("/oauth/callback?state=guess&code=stolen")},
                      Stray{"missing_state", get("/oauth/callback?code=stolen")},
                      Stray{"state_twice", get(fmt::format("/oauth/callback?state=x&state={}&code=c", kState))},
                      Stray{"state_prefix", get(fmt::format("/oauth/callback?state={}a&code=c", kState))},
                      Stray{"other_path", get(fmt::format("/oauth/callbackx?state={}&code=c", kState))},
                      Stray{"post", fmt::format("POST /oauth/callback?state={}&code=c HTTP/1.1\r\n\r\n", kState)},
                      Stray{"empty_code", get(fmt::format("/oauth/callback?state={}&code=", kState))},
                      // A foreign process must not be able to abort the sign-in either.
                      Stray{"error_with_wrong_state", get("/oauth/callback?state=guess&error=access_denied")},
                      Stray{"not_http", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OAuthLoopbackTest, ProviderErrorWithTheStateEndsTheWaitWithAnEscapedPage) {
  auto waiting = start_wait();
  RawClient browser(waiting.port);
  browser.send(get(fmt::format("/oauth/callback?error=%3Cb%3E%26%22x&state={}&code=c", kState)));
  std::string reply = browser.read_to_close();
  EXPECT_EQ(status_of(reply), "HTTP/1.1 400 Bad Request");
  EXPECT_NE(reply.find("<p>&lt;b&gt;&amp;&quot;x</p>"), std::string::npos) << reply;
  auto result = waiting.result.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, OAuthWaitError::Kind::Denied);
  EXPECT_EQ(result.error().detail, "<b>&\"x");
  EXPECT_TRUE(port_refuses(waiting.port));
}

TEST(OAuthLoopbackTest, SilentConnectionIsDroppedAndDoesNotHoldTheCallback) {
  OAuthWaitOptions options;
  options.idle = 300ms;
  auto waiting = start_wait(options);
  RawClient silent(waiting.port);  // a browser's speculative connection sends nothing
  ASSERT_TRUE(silent.connected());
  auto started = std::chrono::steady_clock::now();
  std::string dropped = silent.read_to_close();
  EXPECT_EQ(dropped, "") << "the silent connection was not closed by the listener";
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);

  RawClient held(waiting.port);  // another one stays open while the browser comes back
  RawClient browser(waiting.port);
  browser.send(get(fmt::format("/oauth/callback?code=abc&state={}", kState)));
  EXPECT_EQ(status_of(browser.read_to_close()), "HTTP/1.1 200 OK");
  auto result = waiting.result.get();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->code(), "abc");
}

TEST(OAuthLoopbackTest, IdleConnectionsHeldOpenCannotKeepTheBrowserOut) {
  OAuthWaitOptions options;
  options.idle = 60s;  // as if each were reopened as soon as it was dropped
  options.total = 40s;  // bounds the test should the browser be kept out
  auto waiting = start_wait(options);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 33; ++i) {
    idle.push_back(std::make_unique<RawClient>(waiting.port));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  // The listener has taken them all once one of them, having no slot left,
  // is closed.
  auto all_taken = [&] {
    std::vector<pollfd> fds;
    for (const auto& c : idle) fds.push_back({c->fd(), POLLIN, 0});
    auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      if (::poll(fds.data(), fds.size(), 100) > 0) return true;
    }
    return false;
  };
  ASSERT_TRUE(all_taken());

  RawClient browser(waiting.port);
  browser.send(get(fmt::format("/oauth/callback?code=abc&state={}", kState)));
  EXPECT_EQ(status_of(browser.read_to_close()), "HTTP/1.1 200 OK");
  ASSERT_EQ(waiting.result.wait_for(20s), std::future_status::ready);
  auto result = waiting.result.get();
  ASSERT_TRUE(result.has_value()) << result.error().detail;
  EXPECT_EQ(result->code(), "abc");
}

TEST(OAuthLoopbackTest, RequestHeadArrivingInPiecesIsStillRead) {
  auto waiting = start_wait();
  RawClient browser(waiting.port);
  std::string request = get(fmt::format("/oauth/callback?code=abc&state={}", kState));
  browser.send(request.substr(0, 20));
  std::this_thread::sleep_for(50ms);
  browser.send(request.substr(20));
  EXPECT_EQ(status_of(browser.read_to_close()), "HTTP/1.1 200 OK");
  EXPECT_EQ(waiting.result.get()->code(), "abc");
}

TEST(OAuthLoopbackTest, TimeOutEndsTheWaitAndFreesThePort) {
  OAuthWaitOptions options;
  options.total = 200ms;
  auto waiting = start_wait(options);
  auto result = waiting.result.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, OAuthWaitError::Kind::TimedOut);
  EXPECT_TRUE(port_refuses(waiting.port));
  // The same fixed port can be listened on again at once.
  auto again = OAuthLoopback::bind(waiting.port, "/cb", "s");
  EXPECT_TRUE(again.has_value()) << again.error();
}

TEST(OAuthLoopbackTest, StopTokenCancelsTheWaitAndFreesThePort) {
  auto stop = std::make_unique<std::stop_source>();
  auto waiting = start_wait({}, stop->get_token());
  std::this_thread::sleep_for(50ms);
  stop->request_stop();
  ASSERT_EQ(waiting.result.wait_for(5s), std::future_status::ready);
  auto result = waiting.result.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, OAuthWaitError::Kind::Cancelled);
  EXPECT_TRUE(port_refuses(waiting.port));
}

TEST(OAuthLoopbackTest, BusyPortIsAClearErrorAndEphemeralPortsDiffer) {
  auto first = OAuthLoopback::bind(0, "/auth/callback", "s");
  ASSERT_TRUE(first.has_value());
  auto busy = OAuthLoopback::bind(first->port(), "/auth/callback", "s");
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), fmt::format("cannot listen on 127.0.0.1:{}: Address already in use", first->port()));
  auto second = OAuthLoopback::bind(0, "/auth/callback", "s");
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->port(), first->port());
  EXPECT_EQ(first->redirect_uri(), fmt::format("http://127.0.0.1:{}/auth/callback", first->port()));
}

}  // namespace
}  // namespace quil::http
