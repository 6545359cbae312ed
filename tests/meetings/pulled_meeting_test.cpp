// The local stamp a pulled meeting is merged against: a time or status the
// row never had reads as "", and a value of the wrong kind is an error, not
// a stamp made up for it.
#include "meetings/pulled_meeting.hpp"

#include <gtest/gtest.h>

#include <string>

#include "notes_fixture.hpp"

namespace quil::meetings {
namespace {

using quil::testing::TempDir;

TEST(LocalMeetingStamp, ReadsTheRowsTimeStatusAndTrashMarkWithANullTimeOrStatusAsEmpty) {
  struct Case {
    const char* set;  // the UPDATE of meeting m1
    std::string stamp;  // updated_at|status|trashed, or "!" and the error
  };
  const Case cases[] = {
      {"updated_at = '2026-01-05T10:00:00+00:00', status = 'ready'", "2026-01-05T10:00:00+00:00|ready|0"},
      {"updated_at = NULL, status = NULL", "||0"},
      {"updated_at = NULL, status = 'ready', deleted_at = '2026-01-06T00:00:00+00:00'", "|ready|1"},
      {"updated_at = x'00', status = 'ready'", "!Invalid column type Blob at index: 0, name: updated_at"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    TempDir dir;
    db::Connection conn = open_notes_store(dir);
    quil::testing::exec(conn, std::string("UPDATE meetings SET ") + c.set + " WHERE id = 'm1'");
    auto stamp = local_meeting_stamp(conn, "m1");
    if (!stamp) {
      EXPECT_EQ("!" + stamp.error().message(), c.stamp);
      continue;
    }
    ASSERT_TRUE(stamp->has_value());
    const LocalMeetingStamp& s = **stamp;
    EXPECT_EQ(s.updated_at + "|" + s.status + "|" + (s.trashed ? "1" : "0"), c.stamp);
  }
}

TEST(LocalMeetingStamp, AMeetingThatIsNotHereHasNone) {
  TempDir dir;
  db::Connection conn = open_notes_store(dir);
  auto stamp = local_meeting_stamp(conn, "elsewhere");
  ASSERT_TRUE(stamp) << stamp.error().message();
  EXPECT_FALSE(stamp->has_value());
}

}  // namespace
}  // namespace quil::meetings
