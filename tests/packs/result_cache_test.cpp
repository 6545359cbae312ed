// The result cache: its key (SipHash-1-3 over the canonical parameters),
// the one-day age of a row, what is and is not stored, and one run for two
// identical calls at once.
#include "packs/result_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "packs/canonical_json.hpp"
#include "support/gate.hpp"
#include "support/log_capture.hpp"
#include "pack_fixture.hpp"

namespace quil::packs::test {
namespace {

using nlohmann::json;

PackAction cache_action(const char* params) { return {"account_health", json::parse(params)}; }

PackResult cache_result(int score) { return {json{{"health_score", score}}, 1.5, "Standard", "gemini-2.5-flash"}; }

TEST(PackCacheKey, SipHashOfAbcAndTheKeyForm) {
  EXPECT_EQ(fmt::format("{:016x}", siphash13("abc\xff")), "ef09e0f4895a251d");
  const std::string key = cache_key("u1", "cs", cache_action("{}"));
  EXPECT_EQ(key.size(), 16u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(PackCacheKey, CanonicalParametersDecideWhetherTwoCallsShareARow) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {R"({"b":1,"a":{"d":2,"c":3}})", R"({"a":{"c":3,"d":2},"b":1})", true},
      {R"([1,2])", R"([2,1])", false},
      {R"({"a":1})", R"({"a":1.0})", false},
      {R"({"a":1.5})", R"({"a":1.50})", true},
      {R"({"a":"x"})", R"({"a":"y"})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cache_key("u1", "cs", cache_action(c.a)) == cache_key("u1", "cs", cache_action(c.b)), c.same)
        << c.a << " vs " << c.b;
  }
  EXPECT_NE(cache_key("u1", "cs", cache_action("{}")), cache_key("u2", "cs", cache_action("{}")));
  EXPECT_NE(cache_key("u1", "cs", cache_action("{}")), cache_key("u1", "hr", cache_action("{}")));
  EXPECT_EQ(canonical_json::text(json::parse(R"({"b":[{"z":1,"y":1.0}],"a":"é\n"})")), R"({"a":"é\n","b":[{"y":1.0,"z":1}]})");
}

class PackCacheTest : public PackFixture {};

TEST_F(PackCacheTest, ARowIsServedUpToADayOldAndFromTheFuture) {
  const int64_t now = 1'800'000'000;
  struct Case {
    int64_t age;
    bool served;
  } cases[] = {{0, true}, {86'400, true}, {86'401, false}, {-3'600, true}};
  for (const Case& c : cases) {
    const std::string key = cache_key("u1", "cs", cache_action(fmt::format(R"({{"age":{}}})", c.age).c_str()));
    ASSERT_TRUE(write_cache(db_path(), key, "u1", "cs", "account_health", cache_result(70), now - c.age));
    auto hit = read_cache(db_path(), key, kCacheLifetimeSec, now);
    EXPECT_EQ(hit.has_value(), c.served) << "age " << c.age;
    if (hit) {
      EXPECT_EQ(hit->data, cache_result(70).data);
      EXPECT_EQ(hit->used_model, "gemini-2.5-flash");
    }
  }
}

TEST_F(PackCacheTest, UnreadableDataIsAMissAndTheNextRunOverwritesIt) {
  const PackAction action = cache_action(R"({"account_name":"Acme"})");
  const std::string key = cache_key("u1", "cs", action);
  ASSERT_TRUE(write_cache(db_path(), key, "u1", "cs", "account_health", cache_result(1)));
  ASSERT_TRUE(conn_.execute("UPDATE pack_result_cache SET data_json = '{not json' WHERE cache_key = ?1", key));
  EXPECT_FALSE(read_cache(db_path(), key, kCacheLifetimeSec));
  int runs = 0;
  auto outcome = cached_execute(db_path(), "u1", "cs", action, std::nullopt, false, [&]() -> PackOutcome {
    ++runs;
    return cache_result(80);
  });
  ASSERT_TRUE(outcome);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(read_cache(db_path(), key, kCacheLifetimeSec)->data["health_score"], 80);
}

TEST_F(PackCacheTest, AFailureIsNeverCachedAndLeavesAnEarlierRowServing) {
  const PackAction action = cache_action(R"({"account_name":"Acme"})");
  int runs = 0;
  auto fail = [&]() -> PackOutcome {
    ++runs;
    return std::unexpected(PackError::storage("parse account_health: bad; raw=x"));
  };
  EXPECT_FALSE(cached_execute(db_path(), "u1", "cs", action, std::nullopt, false, fail));
  EXPECT_FALSE(cached_execute(db_path(), "u1", "cs", action, std::nullopt, false, fail));
  EXPECT_EQ(runs, 2);  // nothing was stored, so each call ran the pack
  EXPECT_FALSE(read_cache(db_path(), cache_key("u1", "cs", action), kCacheLifetimeSec));

  ASSERT_TRUE(cached_execute(db_path(), "u1", "cs", action, std::nullopt, false, [] { return PackOutcome(cache_result(60)); }));
  // A bypassing run that fails leaves the row; the next plain call gets it.
  EXPECT_FALSE(cached_execute(db_path(), "u1", "cs", action, std::nullopt, true, fail));
  testing::LogCapture log("quil::packs::result_cache");
  auto again = cached_execute(db_path(), "u1", "cs", action, std::nullopt, false, fail);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data["health_score"], 60);
  EXPECT_EQ(runs, 3);
  EXPECT_TRUE(log.has("info pack_result_cache HIT user=u1 pack=cs action=account_health")) << log.text();
}

TEST_F(PackCacheTest, BypassRunsThePackAgainAndRefreshesTheRow) {
  const PackAction action = cache_action(R"({"account_name":"Acme"})");
  const std::string key = cache_key("u1", "cs", action);
  ASSERT_TRUE(write_cache(db_path(), key, "u1", "cs", "account_health", cache_result(10), cache_now() - 100));
  int runs = 0;
  auto outcome = cached_execute(db_path(), "u1", "cs", action, std::nullopt, true, [&] {
    ++runs;
    return PackOutcome(cache_result(90));
  });
  ASSERT_TRUE(outcome);
  EXPECT_EQ(runs, 1);
  auto stmt = conn_.prepare("SELECT cached_at, data_json FROM pack_result_cache WHERE cache_key = ?1");
  ASSERT_TRUE(stmt);
  stmt->bind(1, key);
  ASSERT_TRUE(*stmt->step());
  EXPECT_GE(stmt->column_int(0), cache_now() - 5);
  EXPECT_EQ(stmt->column_text(1), R"({"health_score":90})");
}

TEST_F(PackCacheTest, TwoIdenticalCallsAtOnceRunThePackOnce) {
  const PackAction action = cache_action(R"({"account_name":"Acme"})");
  testing::Gate gate;
  std::atomic<int> runs = 0;
  auto slow = [&] {
    ++runs;
    gate.pass();
    return PackOutcome(cache_result(42));
  };
  auto first = std::async(std::launch::async, [&] { return cached_execute(db_path(), "u1", "cs", action, std::nullopt, false, slow); });
  ASSERT_TRUE(gate.await_arrivals(1));
  auto second = std::async(std::launch::async, [&] { return cached_execute(db_path(), "u1", "cs", action, std::nullopt, false, slow); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the second call is waiting on the first's run
  gate.open();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->data, b->data);
  EXPECT_EQ(runs.load(), 1);
}

TEST(PackCacheStore, AWrongPathCreatesNoStore) {
  testing::TempDir dir;
  const auto missing = dir.path() / "nowhere" / "quil.db";
  const auto beside = dir.path() / "quil.db";
  EXPECT_FALSE(read_cache(beside, "0123456789abcdef", kCacheLifetimeSec));
  auto written = write_cache(beside, "0123456789abcdef", "u1", "cs", "account_health", cache_result(1));
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("open: ")) << written.error();
  auto outcome = cached_execute(missing, "u1", "cs", cache_action("{}"), std::nullopt, false,
                                [] { return PackOutcome(cache_result(5)); });
  EXPECT_TRUE(outcome);  // a failed write does not change the answer
  EXPECT_FALSE(std::filesystem::exists(beside));
  EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
}  // namespace quil::packs::test
