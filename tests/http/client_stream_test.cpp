#include <gtest/gtest.h>

#include <atomic>
#include <expected>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "http/client.hpp"
#include "http/sse.hpp"
#include "support/fake_http_server.hpp"
#include "support/silent_service.hpp"

namespace quil::http {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::FakeResponse;

Client make_stream_client() { return *Client::build(10); }

FakeResponse event_stream(std::vector<std::string> chunks, std::chrono::milliseconds interval) {
  return FakeResponse{.content_type = "text/event-stream", .chunks = std::move(chunks), .chunk_interval = interval};
}

TEST(HttpStream, ChunksArriveInOrderAndSplitIntoEventLines) {
  FakeHttpServer fake;
  // Line ends of all three kinds, one CR LF cut between two chunks.
  fake.on("POST", "/stream", event_stream({"data: {\"t\":\"議\"}\n\nda", "ta: b\r", "\n\r\ndata: c\r\r", "data: [DONE]"}, 20ms));
  SseLineSplitter splitter;
  std::vector<std::string> lines;
  int chunks = 0;
  auto res = make_stream_client().stream(Request::post(fake.url() + "/stream").json({{"stream", true}}),
                                  [&](std::string_view chunk) {
                                    ++chunks;
                                    for (auto& line : splitter.feed(chunk)) lines.push_back(std::move(line));
                                    return true;
                                  });
  ASSERT_TRUE(res.has_value()) << res.error().message();
  if (auto last = splitter.finish()) lines.push_back(*last);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");  // streamed, not collected
  EXPECT_GE(chunks, 2);
  EXPECT_EQ(lines, (std::vector<std::string>{"data: {\"t\":\"議\"}", "", "data: b", "", "data: c", "",
                                             "data: [DONE]"}));
}

TEST(HttpStream, ErrorStatusBodyIsCollectedNotStreamed) {
  FakeHttpServer fake;
  fake.on("POST", "/stream", FakeResponse{.status = 429, .body = R"({"error":{"message":"slow down"}})"});
  bool called = false;
  auto res = make_stream_client().stream(Request::post(fake.url() + "/stream"), [&](std::string_view) {
    called = true;
    return true;
  });
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 429);
  EXPECT_EQ(res->reason, "Too Many Requests");
  EXPECT_EQ(res->body, R"({"error":{"message":"slow down"}})");
  EXPECT_FALSE(called);
}

TEST(HttpStream, CallbackReturningFalseCancelsAtOnce) {
  FakeHttpServer fake;
  fake.on("GET", "/stream", event_stream({"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"}, 2000ms));
  int seen = 0;
  auto started = std::chrono::steady_clock::now();
  auto res = make_stream_client().stream(Request::get(fake.url() + "/stream"), [&](std::string_view) {
    ++seen;
    return false;
  });
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(res.error().message(), "request cancelled");
  EXPECT_EQ(seen, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
}

TEST(HttpStream, TokenCancelledFromAnotherThreadStopsASilentStream) {
  FakeHttpServer fake;
  fake.on("GET", "/stream", event_stream({"data: 1\n\n", "data: 2\n\n"}, 2000ms));
  CancelToken token;
  std::atomic<bool> first{false};
  std::thread canceller([&] {
    while (!first) std::this_thread::sleep_for(5ms);
    token.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto res = make_stream_client().stream(
      Request::get(fake.url() + "/stream"),
      [&](std::string_view) {
        first = true;
        return true;
      },
      token);
  auto waited = std::chrono::steady_clock::now() - started;
  canceller.join();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, ErrorKind::Cancelled);
  EXPECT_LT(waited, 1500ms);
}

TEST(HttpStream, AlreadyCancelledTokenSendsNothing) {
  FakeHttpServer fake;
  fake.on("GET", "/x", FakeResponse{});
  CancelToken token;
  token.cancel();
  auto res = make_stream_client().send(Request::get(fake.url() + "/x"), token);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, ErrorKind::Cancelled);
  EXPECT_TRUE(fake.requests().empty());
}

// Work that calls clients taking no token is stopped through its thread's
// scope: a request waiting on a service that never answers ends, a pause
// between two tries is cut short, and outside the scope nothing is touched.
TEST(HttpCancelScope, CancellingTheScopeEndsTheThreadsRequestsAndPauses) {
  quil::testing::SilentService silent;
  CancelToken token;
  std::expected<Response, Error> waited = std::unexpected(Error{});
  std::chrono::steady_clock::duration paused{};
  std::atomic<bool> sending{false};
  std::thread work([&] {
    CancelScope scope(token);
    EXPECT_EQ(CancelScope::current(), &token);
    sending = true;
    waited = Client::build(60)->send(Request::get(silent.url() + "/never"));
    const auto before = std::chrono::steady_clock::now();
    sleep_unless_cancelled(30s);
    paused = std::chrono::steady_clock::now() - before;
  });
  while (!sending) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(200ms);
  token.cancel();
  work.join();
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().kind, ErrorKind::Cancelled);
  EXPECT_LT(paused, 5s);
  EXPECT_EQ(CancelScope::current(), nullptr) << "the scope ended with its thread's block";

  FakeHttpServer fake;
  fake.on("GET", "/x", FakeResponse{.body = "fine"});
  auto outside = make_stream_client().send(Request::get(fake.url() + "/x"));
  ASSERT_TRUE(outside.has_value()) << outside.error().message();
  EXPECT_EQ(outside->body, "fine");
}

TEST(HttpStream, CallbackExceptionReachesTheCallerAndTheClientStaysUsable) {
  FakeHttpServer fake;
  fake.on("GET", "/stream", event_stream({"data: 1\n\n", "data: 2\n\n"}, 10ms));
  fake.on("GET", "/ok", FakeResponse{.body = "fine"});
  Client client = make_stream_client();
  EXPECT_THROW((void)client.stream(Request::get(fake.url() + "/stream"),
                                   [](std::string_view) -> bool { throw std::runtime_error("bad chunk"); }),
               std::runtime_error);
  auto res = client.send(Request::get(fake.url() + "/ok"));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->body, "fine");
}

}  // namespace
}  // namespace quil::http
