#include "meetings/user_profile.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/broken_lock.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::meetings {
namespace {

using quil::testing::exec;
using quil::testing::TempDir;

db::Connection open_profile_store(const TempDir& dir) { return quil::testing::open_store(dir.path()); }

using quil::testing::break_lock;

std::string profile_json(db::Connection& conn, std::string_view user_id) {
  auto profile = get_user_profile(conn, user_id);
  return profile ? compact_json(to_json(*profile)) : "<absent>";
}

constexpr std::string_view kDefaultsJson =
    R"({"user_id":"u1","display_name":null,"role":null,"company":null,"industry":null,)"
    R"("meeting_role":"participant","summary_style":"standard","writing_style":"desu_masu",)"
    R"("action_item_format":"owner_deadline","keep_technical_terms":true,"custom_instructions":null})";

TEST(UserProfile, CommandAnswersTheFirstUsersFullProfileInFieldOrder) {
  TempDir dir;
  db::DbState state(open_profile_store(dir));
  exec(*state.lock().value(), R"(
    INSERT INTO users (id, email) VALUES ('u1', 'a@example.com'), ('u2', 'b@example.com');
    INSERT INTO user_profile (user_id, display_name, role, company, industry, meeting_role, summary_style,
      writing_style, action_item_format, keep_technical_terms, custom_instructions)
    VALUES ('u1', '山田 太郎', 'PM', '株式会社サンプル', 'SaaS', 'facilitator', 'brief', 'bullet', 'custom', 0,
            '敬語で'),
           ('u2', 'Other', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
  )");
  auto result = cmd::get_user_profile_cmd(state);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(compact_json(*result),
            R"({"user_id":"u1","display_name":"山田 太郎","role":"PM","company":"株式会社サンプル",)"
            R"("industry":"SaaS","meeting_role":"facilitator","summary_style":"brief","writing_style":"bullet",)"
            R"("action_item_format":"custom","keep_technical_terms":false,"custom_instructions":"敬語で"})");
}

TEST(UserProfile, CommandAnswersNullWithoutAUserOrWithoutTheirProfile) {
  TempDir dir;
  db::DbState state(open_profile_store(dir));
  // Profiles alone do not count: the first users row decides.
  exec(*state.lock().value(), "INSERT INTO user_profile (user_id) VALUES ('u1')");
  auto no_user = cmd::get_user_profile_cmd(state);
  ASSERT_TRUE(no_user) << no_user.error();
  EXPECT_TRUE(no_user->is_null());

  exec(*state.lock().value(), "INSERT INTO users (id, email) VALUES ('u2', 'b@example.com')");
  auto no_profile = cmd::get_user_profile_cmd(state);
  ASSERT_TRUE(no_profile) << no_profile.error();
  EXPECT_TRUE(no_profile->is_null());
}

TEST(UserProfile, BrokenLockAnswersTheLockTextWithoutPrefix) {
  TempDir dir;
  db::DbState state(open_profile_store(dir));
  break_lock(state);
  auto result = cmd::get_user_profile_cmd(state);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "poisoned lock: another task failed inside");
}

TEST(UserProfile, NullColumnsReadAsTheColumnDefaults) {
  TempDir dir;
  db::Connection conn = open_profile_store(dir);
  exec(conn, R"(INSERT INTO user_profile (user_id, display_name, role, company, industry, meeting_role,
                  summary_style, writing_style, action_item_format, keep_technical_terms, custom_instructions)
                VALUES ('u1', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL))");
  EXPECT_EQ(profile_json(conn, "u1"), kDefaultsJson);
  // A row inserted with only its id (column defaults applied) reads the same.
  exec(conn, "DELETE FROM user_profile; INSERT INTO user_profile (user_id) VALUES ('u1')");
  EXPECT_EQ(profile_json(conn, "u1"), kDefaultsJson);
}

TEST(UserProfile, KeepTechnicalTermsIsFalseOnlyForTheIntegerZero) {
  struct Case {
    const char* stored;
    bool expected;
  } cases[] = {{"0", false}, {"1", true}, {"2", true}, {"-1", true},
               {"NULL", true}, {"'yes'", true}, {"0.5", true}, {"x'00'", true}};
  TempDir dir;
  db::Connection conn = open_profile_store(dir);
  for (const auto& c : cases) {
    exec(conn, fmt::format("DELETE FROM user_profile; INSERT INTO user_profile (user_id, keep_technical_terms) "
                           "VALUES ('u1', {})",
                           c.stored));
    auto profile = get_user_profile(conn, "u1");
    ASSERT_TRUE(profile) << c.stored;
    EXPECT_EQ(profile->keep_technical_terms, c.expected) << c.stored;
  }
}

TEST(UserProfile, StyleTextsAreReturnedAsStoredEvenWhenEmptyOrUnknown) {
  TempDir dir;
  db::Connection conn = open_profile_store(dir);
  exec(conn, "INSERT INTO user_profile (user_id, meeting_role, summary_style) VALUES ('u1', '', 'verbose')");
  auto profile = get_user_profile(conn, "u1");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->meeting_role, "");
  EXPECT_EQ(profile->summary_style, "verbose");
}

TEST(UserProfile, UnreadableRowOrMissingTableReadsAsNoProfile) {
  TempDir dir;
  db::Connection conn = open_profile_store(dir);
  // A blob where text belongs fails the row rather than being passed on.
  exec(conn, "INSERT INTO user_profile (user_id, display_name) VALUES ('u1', x'4142')");
  EXPECT_EQ(profile_json(conn, "u1"), "<absent>");
  EXPECT_EQ(profile_json(conn, "nobody"), "<absent>");
  exec(conn, "DROP TABLE user_profile");
  EXPECT_EQ(profile_json(conn, "u1"), "<absent>");
}

TEST(UserProfile, MeetingsOfTheLocalOrAnUnknownUserGetNoProfile) {
  TempDir dir;
  db::Connection conn = open_profile_store(dir);
  // Every user here has a profile, so an answer of "none" can only come
  // from the meeting's user id.
  exec(conn, R"(
    INSERT INTO users (id, email) VALUES ('local', 'local@localhost'), ('', 'empty@localhost'),
                                         ('u1', 'a@example.com');
    INSERT INTO user_profile (user_id, display_name) VALUES ('local', 'L'), ('', 'E'), ('u1', 'U');
    INSERT INTO meetings (id, user_id) VALUES ('m-local', 'local'), ('m-empty', ''), ('m-null', NULL),
                                              ('m-u1', 'u1');
  )");
  for (const char* meeting : {"m-local", "m-empty", "m-null", "m-missing"}) {
    EXPECT_FALSE(get_meeting_user_profile(conn, meeting)) << meeting;
  }
  auto profile = get_meeting_user_profile(conn, "m-u1");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->display_name, "U");
}

}  // namespace
}  // namespace quil::meetings
