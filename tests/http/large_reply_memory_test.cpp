// Large replies parsed on a lane's threads: once the tasks that held them
// have ended, the memory they took goes back to the system instead of
// staying resident in the threads' arenas.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "http/shared_clients.hpp"
#include "support/fake_http_server.hpp"
#include "util/work_lane.hpp"

namespace quil::http {
namespace {

size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// A listing of about 4 MB: many small posts.
std::string large_listing() {
  std::string body = R"({"data":{"children":[)";
  for (int i = 0; body.size() < (size_t{4} << 20); ++i) {
    if (i > 0) body += ',';
    body += R"({"kind":"t3","data":{"id":"p)" + std::to_string(i) + R"(","title":"Frieren episode discussion )" +
            std::to_string(i) + R"(","selftext":"What did everyone think?","score":)" + std::to_string(i % 97) + "}}";
  }
  return body + "]}}";
}

TEST(LargeReplies, TheirMemoryGoesBackOnceTheLaneTasksThatParsedThemEnded) {
  constexpr size_t kServerThreads = 8;
  quil::testing::FakeHttpServer fake(kServerThreads);
  const std::string body = large_listing();
  fake.on("GET", "/r/Frieren/top.json", quil::testing::FakeResponse{.body = body});
  // The fake server's threads hold two copies of the body per answer (its
  // answer and the one it writes out) and free them whenever they finish
  // writing, which on a busy machine can be after the replies' tasks gave
  // their memory back: that much is the server's, not the replies'.
  const size_t server_copies = kServerThreads * 2 * body.size();
  const std::string url = fake.url() + "/r/Frieren/top.json";
  util::WorkLane lane("quil-test-lane", 6);
  std::atomic<size_t> peak{0};
  std::atomic<int> parsed{0};
  const size_t before = resident_bytes();
  for (int i = 0; i < 18; ++i) {
    lane.post([&] {
      auto reply = http_client::client(30).send(Request::get(url));
      if (!reply || !reply->success()) return;
      const auto listing = nlohmann::json::parse(reply->body, nullptr, false);
      if (listing.is_object() && listing["data"]["children"].size() > 1000) ++parsed;
      for (size_t now = resident_bytes(), seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
      }
    });
  }
  lane.wait_idle();
  const size_t after = resident_bytes();
  ASSERT_EQ(parsed.load(), 18);
  ASSERT_GT(peak.load(), before + (size_t{64} << 20)) << "the replies took memory while they were held";
  ASSERT_GT(peak.load() - before, 2 * server_copies) << "the replies took more than the server's copies can hold";
  EXPECT_LT(after - std::min(after, before), (peak.load() - before) / 4 + server_copies)
      << "before " << (before >> 20) << " MB, peak " << (peak.load() >> 20) << " MB, after " << (after >> 20) << " MB";
}

}  // namespace
}  // namespace quil::http
