#include "reward/shrines.hpp"

#include <gtest/gtest.h>

#include "app/store.hpp"
#include "db/db.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::reward {
namespace {

using quil::testing::column;
using quil::testing::exec;
using quil::testing::scalar;

TEST(MapsSearchUrl, EncodesEveryByteOutsideTheUnreservedSet) {
  EXPECT_EQ(maps_search_url("a-Z_0.~ b/?&"),
            "https://www.google.com/maps/search/?api=1&query=a-Z_0.~%20b%2F%3F%26");
  EXPECT_EQ(maps_search_url("熱田神宮"),
            "https://www.google.com/maps/search/?api=1&query=%E7%86%B1%E7%94%B0%E7%A5%9E%E5%AE%AE");
}

TEST(SeedShrines, FillsTheCatalogueOnAFreshStore) {
  quil::testing::TempDir dir;
  auto conn = app::open_store(dir.path());
  ASSERT_TRUE(conn);
  seed_shrines(*conn);
  EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) FROM shrines"), "16");
  EXPECT_EQ(column(*conn, "SELECT id FROM shrines ORDER BY rank DESC, id ASC LIMIT 1"),
            (std::vector<std::string>{"atsuta-jingu"}));
  EXPECT_EQ(scalar(*conn, "SELECT name || '|' || rank || '|' || deity || '|' || prefecture || '|' || seal_style || "
                          "'|' || anim_key || '|' || maps_url || '|' || (lat IS NULL) || (lng IS NULL) "
                          "FROM shrines WHERE id = 'fushimi-inari-taisha'"),
            "伏見稲荷大社|5|宇迦之御魂大神|京都府|kitsune|senbon|"
            "https://www.google.com/maps/search/?api=1&query="
            "%E4%BC%8F%E8%A6%8B%E7%A8%B2%E8%8D%B7%E5%A4%A7%E7%A4%BE%20"
            "%E4%BA%AC%E9%83%BD%E5%BA%9C%E4%BA%AC%E9%83%BD%E5%B8%82%E4%BC%8F%E8%A6%8B%E5%8C%BA|11");
  // The order of the pilgrimage depends on rank then id.
  EXPECT_EQ(column(*conn, "SELECT id FROM shrines WHERE rank = 4 ORDER BY id"),
            (std::vector<std::string>{"dazaifu-tenmangu", "kitano-tenmangu", "kotohiragu", "nikko-toshogu",
                                      "tsurugaoka-hachimangu", "yasaka-jinja"}));
}

TEST(SeedShrines, SeedsOnceAcrossReopens) {
  quil::testing::TempDir dir;
  for (int open = 0; open < 2; ++open) {
    auto conn = app::open_store(dir.path());
    ASSERT_TRUE(conn);
    seed_shrines(*conn);
    EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) FROM shrines"), "16");
  }
}

TEST(SeedShrines, NeverTopsUpATableThatHasRows) {
  quil::testing::TempDir dir;
  auto conn = app::open_store(dir.path());
  ASSERT_TRUE(conn);
  seed_shrines(*conn);
  exec(*conn, "DELETE FROM shrines WHERE id <> 'ise-jingu'; UPDATE shrines SET name = 'renamed'");
  seed_shrines(*conn);
  EXPECT_EQ(scalar(*conn, "SELECT COUNT(*) || name FROM shrines"), "1renamed");
}

TEST(SeedShrines, MissingTableIsNotAnError) {
  quil::testing::TempDir dir;
  auto conn = db::Connection::open((dir.path() / "bare.db").string());
  ASSERT_TRUE(conn);
  seed_shrines(*conn);  // must not throw or crash
  EXPECT_FALSE(db::sqlite_table_exists(*conn, "shrines"));
}

}  // namespace
}  // namespace quil::reward
