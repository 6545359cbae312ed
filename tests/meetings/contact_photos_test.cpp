#include "meetings/contact_photos.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/store.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

namespace quil::meetings {
namespace {

using quil::testing::column;
using quil::testing::exec;
using quil::testing::scalar;
using quil::testing::TempDir;

class ContactPhotos : public ::testing::Test {
 protected:
  ContactPhotos() {
    auto opened = app::open_store(dir_.path());
    if (!opened) throw std::runtime_error("init_db failed: " + opened.error().message());
    conn_ = std::move(*opened);
  }

  void photo(std::string_view email, std::optional<std::string_view> url,
             std::optional<std::string_view> name = std::nullopt) {
    auto done = upsert_contact_photo(conn_, email, url, name);
    if (!done) throw std::runtime_error(done.error().message());
  }

  // organizer and attendees are SQL literals ("NULL" or quoted text).
  void meeting(std::string_view id, std::string_view organizer, std::string_view attendees) {
    exec(conn_, fmt::format("INSERT INTO meetings (id, organizer, attendee_emails) VALUES ('{}', {}, {})", id,
                            organizer, attendees));
  }

  AttendeePhotos photos_of(std::vector<std::string> ids) {
    auto got = get_meeting_attendee_photos(conn_, ids);
    if (!got) throw std::runtime_error(got.error().message());
    return *got;
  }

  std::string row(std::string_view email) {
    return scalar(conn_, fmt::format("SELECT photo_url || '|' || COALESCE(display_name, '<null>') FROM "
                                     "contact_photos WHERE email = '{}'",
                                     email));
  }

  TempDir dir_;
  db::Connection conn_;
};

TEST_F(ContactPhotos, NewAddressIsStoredLowerCasedWithAUtcStamp) {
  photo("Alice.Ä@Example.COM", "https://p/alice.jpg", "Alice");
  photo(" Bob@example.com", std::nullopt);
  EXPECT_EQ(column(conn_, "SELECT email FROM contact_photos ORDER BY email"),
            (std::vector<std::string>{" bob@example.com", "alice.Ä@example.com"}));
  EXPECT_EQ(row("alice.Ä@example.com"), "https://p/alice.jpg|Alice");
  // No URL: stored as the empty text, meaning no photo is known.
  EXPECT_EQ(row(" bob@example.com"), "|<null>");
  std::string stamp = scalar(conn_, "SELECT updated_at FROM contact_photos WHERE email LIKE 'alice%'");
  EXPECT_TRUE(util::parse_rfc3339(stamp)) << stamp;
  EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;
}

TEST_F(ContactPhotos, KnownAddressKeepsWhatAnUpsertLeavesEmpty) {
  photo("Carol@Example.com", "https://p/carol-1.jpg", "Carol");
  exec(conn_, "UPDATE contact_photos SET updated_at = 'old'");
  struct Step {
    std::optional<std::string_view> url;
    std::optional<std::string_view> name;
    std::string row;
  } steps[] = {
      {"https://p/carol-2.jpg", std::nullopt, "https://p/carol-2.jpg|Carol"},
      {"", "", "https://p/carol-2.jpg|Carol"},
      {std::nullopt, "Carol K.", "https://p/carol-2.jpg|Carol K."},
  };
  for (const auto& step : steps) {
    photo("carol@example.com", step.url, step.name);
    EXPECT_EQ(row("carol@example.com"), step.row);
  }
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM contact_photos"), "1");
  EXPECT_NE(scalar(conn_, "SELECT updated_at FROM contact_photos"), "old");
}

TEST_F(ContactPhotos, EmptyUrlContributesNoPhotoUntilALaterUpsertBringsOne) {
  photo("dave@example.com", "");
  meeting("m1", "NULL", "'dave@example.com'");
  EXPECT_TRUE(photos_of({"m1"}).empty());
  photo("dave@example.com", "https://p/dave.jpg");
  EXPECT_EQ(photos_of({"m1"}), (AttendeePhotos{{"m1", {"https://p/dave.jpg"}}}));
}

TEST_F(ContactPhotos, AttendeesAreTrimmedLowerCasedAndCountedOnce) {
  photo("alice@example.com", "https://p/a.jpg");
  photo("bob@example.com", "https://p/b.jpg");
  photo("carol@example.com", "https://p/c.jpg");
  meeting("m1", "NULL", "' Bob@Example.com,alice@example.com ,, bob@example.com, ALICE@example.com\xE3\x80\x80,'");
  EXPECT_EQ(photos_of({"m1"}), (AttendeePhotos{{"m1", {"https://p/b.jpg", "https://p/a.jpg"}}}));
}

TEST_F(ContactPhotos, OrganizerComesFirstAndIsSearchedUntrimmed) {
  photo("boss@example.com", "https://p/boss.jpg");
  photo("carol@example.com", "https://p/c.jpg");
  meeting("m-caps", "'Boss@Example.com'", "'carol@example.com, boss@example.com'");
  meeting("m-blank", "' boss@example.com'", "'carol@example.com'");
  meeting("m-blank-too", "' boss@example.com'", "'boss@example.com'");
  EXPECT_EQ(photos_of({"m-caps", "m-blank", "m-blank-too"}),
            (AttendeePhotos{{"m-caps", {"https://p/boss.jpg", "https://p/c.jpg"}},
                            {"m-blank", {"https://p/c.jpg"}},
                            {"m-blank-too", {"https://p/boss.jpg"}}}));
}

TEST_F(ContactPhotos, MeetingsWithoutPhotosAreLeftOutOfTheMap) {
  photo("alice@example.com", "https://p/a.jpg");
  meeting("m-null", "NULL", "NULL");
  meeting("m-empty", "''", "' , ,'");
  meeting("m-unknown", "'stranger@example.com'", "'nobody@example.com'");
  meeting("m-ok", "NULL", "'alice@example.com'");
  auto got = photos_of({"m-null", "m-empty", "m-unknown", "no-such-meeting", "m-ok", "m-ok"});
  EXPECT_EQ(got, (AttendeePhotos{{"m-ok", {"https://p/a.jpg"}}}));
  EXPECT_TRUE(photos_of({}).empty());
}

TEST_F(ContactPhotos, SharedUrlAppearsOncePerAddress) {
  photo("alice@example.com", "https://p/team.jpg");
  photo("bob@example.com", "https://p/team.jpg");
  meeting("m1", "'alice@example.com'", "'bob@example.com'");
  EXPECT_EQ(photos_of({"m1"}), (AttendeePhotos{{"m1", {"https://p/team.jpg", "https://p/team.jpg"}}}));
}

TEST_F(ContactPhotos, UnreadableValuesOnlyMeanFewerPhotos) {
  photo("alice@example.com", "https://p/a.jpg");
  exec(conn_, "INSERT INTO contact_photos (email, photo_url, updated_at) VALUES ('blob@example.com', x'00', 'now')");
  meeting("m-blob-attendees", "'alice@example.com'", "x'41'");
  meeting("m-blob-photo", "NULL", "'blob@example.com, alice@example.com'");
  EXPECT_EQ(photos_of({"m-blob-attendees", "m-blob-photo"}),
            (AttendeePhotos{{"m-blob-photo", {"https://p/a.jpg"}}}));
}

TEST_F(ContactPhotos, CommandAnswersAnObjectOfUrlArrays) {
  photo("alice@example.com", "https://p/a.jpg");
  meeting("m1", "'alice@example.com'", "NULL");
  db::DbState state(std::move(conn_));
  auto result = cmd::get_meeting_attendee_photos(state, {"m1", "m2"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(compact_json(*result), R"({"m1":["https://p/a.jpg"]})");
  auto none = cmd::get_meeting_attendee_photos(state, {});
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(compact_json(*none), "{}");
}

TEST_F(ContactPhotos, CommandErrorsCarryTheirContext) {
  exec(conn_, "DROP TABLE contact_photos");
  db::DbState state(std::move(conn_));
  auto unprepared = cmd::get_meeting_attendee_photos(state, {"m1"});
  ASSERT_FALSE(unprepared);
  EXPECT_EQ(unprepared.error().text(), "Failed to get meeting attendee photos: no such table: contact_photos");

  try {
    auto held = state.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  auto broken = cmd::get_meeting_attendee_photos(state, {"m1"});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "Lock error: poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace quil::meetings
