#include "http/shared_clients.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/fake_http_server.hpp"

namespace quil::http {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;

// Counts builds; optionally slow, failing or throwing.
struct CountingBuilder {
  std::atomic<int> builds{0};
  std::atomic<bool> throw_next{false};
  bool fail = false;
  std::chrono::milliseconds slow{0};

  ClientBuilder fn() {
    return [this](uint64_t timeout) -> std::expected<Client, Error> {
      ++builds;
      if (slow.count() > 0) std::this_thread::sleep_for(slow);
      if (throw_next.exchange(false)) throw std::runtime_error("failed while holding the cache");
      if (fail) return std::unexpected(Error{ErrorKind::Transport, "no share"});
      return Client::build(timeout);
    };
  }
};

TEST(ClientCache, OneClientPerTimeoutValue) {
  CountingBuilder builder;
  ClientCache cache(builder.fn());
  Client a = cache.client(30);
  Client b = cache.client(30);
  Client c = cache.client(60);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(a.timeout_secs(), 30u);
  EXPECT_EQ(c.timeout_secs(), 60u);
  EXPECT_EQ(builder.builds, 2);
}

TEST(ClientCache, ConcurrentFirstCallsBuildOneClient) {
  CountingBuilder builder;
  builder.slow = std::chrono::milliseconds(20);  // widens the race window
  ClientCache cache(builder.fn());
  std::vector<Client> seen(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = cache.client(300); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(builder.builds, 1);
  for (const auto& c : seen) EXPECT_EQ(c, seen.front());
}

TEST(ClientCache, FailedBuildIsNotCachedAndTheNextCallBuildsAgain) {
  CountingBuilder builder;
  builder.fail = true;
  ClientCache cache(builder.fn());
  Client a = cache.client(15);
  EXPECT_EQ(a.timeout_secs(), 0u);  // this call still gets a working client
  Client b = cache.client(15);
  EXPECT_NE(b, a);
  EXPECT_EQ(builder.builds, 2);

  builder.fail = false;
  Client built = cache.client(15);
  EXPECT_EQ(built.timeout_secs(), 15u);
  EXPECT_EQ(cache.client(15), built);
  EXPECT_EQ(builder.builds, 3);
}

TEST(ClientCache, BrokenLockGivesAFreshWorkingClientEveryCall) {
  FakeHttpServer fake;
  fake.on("GET", "/ping", FakeResponse{.body = "pong", .content_type = "text/plain"});
  CountingBuilder builder;
  ClientCache cache(builder.fn());
  Client before = cache.client(30);
  builder.throw_next = true;
  EXPECT_THROW(cache.client(8), std::runtime_error);  // fails while holding the lock

  Client first = cache.client(30);
  Client second = cache.client(30);
  EXPECT_NE(first, before);
  EXPECT_NE(first, second);
  EXPECT_EQ(builder.builds, 4);
  for (const Client& c : {first, second}) {
    auto res = c.send(Request::get(fake.url() + "/ping"));
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->body, "pong");
  }
}

TEST(SharedClients, ProcessWideAccessorSharesPerTimeout) {
  EXPECT_EQ(client(30), client(30));
  EXPECT_NE(client(30), client(60));
  EXPECT_EQ(http_client::client(30), client(30));
  EXPECT_EQ(http_client::client(1800).timeout_secs(), 1800u);
}

TEST(SharedClients, CallersOfOneTimeoutShareKeptAliveConnections) {
  FakeHttpServer fake;
  fake.on("GET", "/a", FakeResponse{.body = "{}"});
  // Two separate look-ups, as two unrelated callers would do.
  ASSERT_TRUE(http_client::client(45).send(Request::get(fake.url() + "/a")).has_value());
  ASSERT_TRUE(http_client::client(45).send(Request::get(fake.url() + "/a")).has_value());
  EXPECT_EQ(fake.connection_count(), 1u);
}

}  // namespace
}  // namespace quil::http
