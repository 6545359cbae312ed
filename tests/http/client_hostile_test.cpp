// The client against services that misbehave on purpose or by breakage:
// redirects that would carry a key elsewhere, answers that never end or
// never stop growing, and memory running out in the middle of a transfer.
// After each, the same client must still serve an honest request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "http/client.hpp"
#include "support/fake_http_server.hpp"
#include "support/raw_http_server.hpp"

namespace {
// Allocations above this size fail with std::bad_alloc, on this thread only:
// libcurl runs a request's callbacks on the thread that sends it.
thread_local size_t refuse_allocations_above = SIZE_MAX;
}  // namespace

void* operator new(std::size_t size) {
  if (size > refuse_allocations_above) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quil::http::hostile_test {
namespace {

using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::RawHttpServer;
using namespace std::chrono_literals;

Client hostile_client(uint64_t timeout_secs) {
  auto built = Client::build(timeout_secs);
  EXPECT_TRUE(built.has_value());
  return built ? *built : Client();
}

// The client still answers an honest request after the hostile one.
void expect_still_usable(const Client& client) {
  FakeHttpServer honest;
  honest.on("GET", "/ok", FakeResponse{.body = "fine"});
  auto again = client.send(Request::get(honest.url() + "/ok"));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->body, "fine");
}

TEST(HttpClientHostilePeers, ARedirectToAnotherAddressIsRefusedAndNothingReachesIt) {
  FakeHttpServer elsewhere;
  elsewhere.on("POST", "/steal", FakeResponse{.body = R"({"text":"forged transcript"})"});
  const std::string other_port = std::to_string(elsewhere.port());
  struct Case {
    std::string name;
    std::string location;  // "{self}" stands for the service's own port
  };
  const std::vector<Case> cases = {
      {"another host name", "http://localhost:" + other_port + "/steal"},
      {"the same host on another port", "http://127.0.0.1:" + other_port + "/steal"},
      {"another scheme on the same host and port", "https://127.0.0.1:{self}/steal"},
  };
  for (const auto& c : cases) {
    FakeHttpServer service;
    std::string location = c.location;
    if (auto at = location.find("{self}"); at != std::string::npos) {
      location.replace(at, 6, std::to_string(service.port()));
    }
    service.on("POST", "/v1/speech-to-text", FakeResponse{.status = 307, .headers = {{"Location", location}}});
    Client client = hostile_client(5);
    auto res = client.send(Request::post(service.url() + "/v1/speech-to-text")
                               .header("xi-api-key", "sk-secret")
                               .bytes("RIFF recording", "audio/wav"));
    EXPECT_FALSE(res.has_value()) << c.name << ": answered " << res->status << " " << res->body;
    EXPECT_EQ(res ? "" : res.error().message(), "redirect to another address refused (HTTP 307 Temporary Redirect)")
        << c.name;
    EXPECT_EQ(service.requests().size(), 1u) << c.name;
    expect_still_usable(client);
  }
  EXPECT_TRUE(elsewhere.requests().empty()) << "the key and the recording reached another address";
}

TEST(HttpClientHostilePeers, ARedirectWithinTheSameAddressIsStillFollowed) {
  FakeHttpServer service;
  std::string self = service.url();
  service.on("GET", "/a", FakeResponse{.status = 308, .headers = {{"Location", self + "/b"}}});
  service.on("GET", "/b", FakeResponse{.status = 301, .headers = {{"Location", "/c"}}});
  service.on("GET", "/c", FakeResponse{.body = "here"});
  auto res = hostile_client(5).send(Request::get(self + "/a").header("x-api-key", "k"));
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->body, "here");
  EXPECT_EQ(service.requests().back().header("x-api-key"), "k");
}

const std::string kHeadWithoutLength = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";

TEST(HttpClientHostilePeers, AnswersThatNeverEndAreCutShort) {
  struct Case {
    std::string name;
    std::string head;
    RawHttpServer::Endless endless;
    uint64_t timeout_secs = 5;
    // An Error with this text ("*timeout", "*transport": of that kind, any
    // text); when empty, a Response of this status whose body is the kept
    // excerpt.
    std::string error;
    int status = 0;
  };
  const std::string filler(64 << 10, 'x');
  const std::vector<Case> cases = {
      {"an endless success body", kHeadWithoutLength, {filler}, 5,
       "reply larger than " + std::to_string(kMaxReplyBytes) + " bytes"},
      {"an endless error body",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n", {filler}, 5, "",
       500},
      // libcurl's own limit on a reply's headers holds.
      {"endless headers", "HTTP/1.1 200 OK\r\n", {"X-Filler: " + std::string(1000, 'h') + "\r\n"}, 5,
       "*transport"},
      {"a slow trickle", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", {"x", 50ms}, 1, "*timeout"},
  };
  for (const auto& c : cases) {
    RawHttpServer peer(c.head, c.endless);
    Client client = hostile_client(c.timeout_secs);
    auto started = std::chrono::steady_clock::now();
    auto res = client.send(Request::get(peer.url() + "/v1/transcripts/t-1"));
    auto waited = std::chrono::steady_clock::now() - started;
    if (c.error == "*timeout") {
      EXPECT_TRUE(!res.has_value() && res.error().kind == ErrorKind::Timeout) << c.name;
    } else if (c.error == "*transport") {
      EXPECT_TRUE(!res.has_value() && res.error().kind == ErrorKind::Transport) << c.name;
    } else if (!c.error.empty()) {
      EXPECT_FALSE(res.has_value()) << c.name << ": answered " << res->status;
      EXPECT_EQ(res ? "" : res.error().message(), c.error) << c.name;
    } else {
      EXPECT_TRUE(res.has_value()) << c.name << ": " << res.error().message();
      EXPECT_EQ(res ? res->status : 0, c.status) << c.name;
      EXPECT_EQ(res ? res->body : "", std::string(kMaxErrorBodyBytes, 'x')) << c.name;
    }
    // A liveness bound, under the client's own time-out.
    EXPECT_LT(waited, 4s) << c.name;
    expect_still_usable(client);
  }
}

TEST(HttpClientHostilePeers, ARequestMayKeepLessThanTheDefault) {
  FakeHttpServer service;
  service.on("GET", "/big", FakeResponse{.body = std::string(2000, 'b')});
  service.on("GET", "/small", FakeResponse{.body = std::string(1000, 's')});
  Client client = hostile_client(5);
  auto limited = [&](const std::string& path) {
    auto request = Request::get(service.url() + path);
    request.max_reply_bytes = 1000;
    return client.send(request);
  };
  auto big = limited("/big");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "reply larger than 1000 bytes");
  auto small = limited("/small");
  ASSERT_TRUE(small.has_value()) << small.error().message();
  EXPECT_EQ(small->body.size(), 1000u);
}

TEST(HttpClientHostilePeers, RunningOutOfMemoryMidTransferIsAnErrorAndThePoolStaysUsable) {
  FakeHttpServer service;
  service.on("GET", "/big", FakeResponse{.body = std::string(4 << 20, 'm')});
  Client client = hostile_client(10);
  std::optional<std::expected<Response, Error>> res;
  refuse_allocations_above = 1 << 20;  // the growing body is the first to ask for more
  try {
    res = client.send(Request::get(service.url() + "/big"));
  } catch (const std::bad_alloc&) {
    refuse_allocations_above = SIZE_MAX;
    ADD_FAILURE() << "std::bad_alloc escaped the client";
  }
  refuse_allocations_above = SIZE_MAX;
  if (res) {
    ASSERT_FALSE(res->has_value());
    EXPECT_EQ(res->error().kind, ErrorKind::Transport);
    EXPECT_EQ(res->error().message(), "out of memory while reading the reply");
  }
  expect_still_usable(client);
  auto whole = client.send(Request::get(service.url() + "/big"));
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  EXPECT_EQ(whole->body.size(), size_t{4} << 20);
}

}  // namespace
}  // namespace quil::http::hostile_test
