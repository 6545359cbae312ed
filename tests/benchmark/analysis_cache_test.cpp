// The analysis cache on a real store file: the request key, a live row
// served, an expired or foreign row not, and one row per key.
#include <gtest/gtest.h>

#include "benchmark/analysis_cache.hpp"
#include "benchmark_fixture.hpp"
#include "support/sql.hpp"

namespace quil::benchmark {
namespace {

using AnalysisCache = fixture::BenchmarkStoreTest;

TEST(AnalysisCacheKey, IsTheSha256OfBothTextsJoinedByOneBar) {
  EXPECT_EQ(query_hash("a", "b"), "0eab8a0a3380abf4c7d1fb0b43b66aafbb64a4b953e4eb2dccca579461912d0c");
  EXPECT_NE(query_hash("b", "a"), query_hash("a", "b"));
  EXPECT_NE(query_hash("a", "b "), query_hash("a", "b"));
}

TEST_F(AnalysisCache, ALiveRowIsServedOnlyForItsTitleAndKey) {
  // A store without the table yet: it is made, and nothing is cached.
  auto none = get_cached_analysis(db_path(), "frieren_s1", "k1");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  ASSERT_TRUE(save_cached_analysis(db_path(), "frieren_s1", "k1", R"({"v":1})", 24));
  EXPECT_EQ(get_cached_analysis(db_path(), "frieren_s1", "k1").value_or(std::nullopt), R"({"v":1})");
  EXPECT_FALSE(get_cached_analysis(db_path(), "spy_family_s1", "k1").value_or("served"));
  EXPECT_FALSE(get_cached_analysis(db_path(), "frieren_s1", "k2").value_or("served"));

  // A second save of the key replaces the row, text and expiry.
  ASSERT_TRUE(save_cached_analysis(db_path(), "frieren_s1", "k1", R"({"v":2})", 48));
  EXPECT_EQ(get_cached_analysis(db_path(), "frieren_s1", "k1").value_or(std::nullopt), R"({"v":2})");
  db::Connection conn = open();
  EXPECT_EQ(quil::testing::scalar(conn, "SELECT COUNT(*) FROM benchmark_analysis_cache"), "1");
  EXPECT_EQ(quil::testing::scalar(conn, "SELECT expires_at > datetime('now', '+47 hours') FROM benchmark_analysis_cache"), "1");
}

TEST_F(AnalysisCache, AnExpiredRowIsNotServedButStays) {
  ASSERT_TRUE(save_cached_analysis(db_path(), "frieren_s1", "k1", "{}", 24));
  db::Connection conn = open();
  // As a day and a second after the save.
  quil::testing::exec(conn, "UPDATE benchmark_analysis_cache SET expires_at = datetime('now', '-1 seconds')");
  EXPECT_FALSE(get_cached_analysis(db_path(), "frieren_s1", "k1").value_or("served"));
  EXPECT_EQ(quil::testing::scalar(conn, "SELECT COUNT(*) FROM benchmark_analysis_cache"), "1");
}

}  // namespace
}  // namespace quil::benchmark
