// The per-meeting manual-stop mark on a real store.
#include "audio/auto_stop_optout.hpp"

#include <gtest/gtest.h>

#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::audio {
namespace {

TEST(AutoStopOptout, SetReplacesClearDeletesAndKeysAreExact) {
  testing::TempDir dir;
  auto conn = testing::open_store(dir.path());
  EXPECT_EQ(is_opted_out(conn, "evt-A"), false);
  ASSERT_TRUE(set_optout(conn, "evt-A", false).has_value());  // nothing to clear
  ASSERT_TRUE(set_optout(conn, "evt-A", true).has_value());
  testing::exec(conn, "UPDATE meeting_auto_stop_optout SET decided_at = '2000-01-01T00:00:00+00:00'");
  ASSERT_TRUE(set_optout(conn, "evt-A", true).has_value());
  EXPECT_EQ(testing::scalar(conn, "SELECT COUNT(*) || '|' || always_manual || '|' || (decided_at > '2001') "
                                  "FROM meeting_auto_stop_optout"),
            "1|1|1");
  EXPECT_EQ(is_opted_out(conn, "evt-A"), true);
  EXPECT_EQ(is_opted_out(conn, "evt-a"), false);
  ASSERT_TRUE(set_optout(conn, "evt-A", false).has_value());
  EXPECT_EQ(is_opted_out(conn, "evt-A"), false);
  testing::exec(conn, "DROP TABLE meeting_auto_stop_optout");
  EXPECT_TRUE(set_optout(conn, "k", true).error().starts_with("optout insert failed: "));
  EXPECT_TRUE(set_optout(conn, "k", false).error().starts_with("optout delete failed: "));
  EXPECT_TRUE(is_opted_out(conn, "k").error().starts_with("optout check failed: "));
}

}  // namespace
}  // namespace quil::audio
