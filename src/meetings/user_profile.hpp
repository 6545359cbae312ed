// The user profile: who is recording and how their notes should read. One
// row per user in user_profile; the store only reads it (nothing in the
// program writes the table).
//
// Reads never report a database error: any failure (no row, a failed query,
// a column holding a value of the wrong type) reads as "no profile", so
// notes generation simply goes on without one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "util/json.hpp"

namespace quil::meetings {

// One user_profile row. A NULL style column reads as the column's default,
// so a row holding only user_id reads like a freshly inserted one.
struct UserProfile {
  std::string user_id;
  std::optional<std::string> display_name;
  std::optional<std::string> role;
  std::optional<std::string> company;
  std::optional<std::string> industry;
  std::string meeting_role = "participant";   // participant, observer, facilitator, decision_maker
  std::string summary_style = "standard";     // brief, standard, detailed
  std::string writing_style = "desu_masu";    // desu_masu, da_dearu, bullet
  std::string action_item_format = "owner_deadline";
  // True unless the column holds the integer 0; NULL, a real number or text
  // read as true.
  bool keep_technical_terms = true;
  std::optional<std::string> custom_instructions;
};

// The record as the pages see it: every field under its own name in the
// order above, absent optional fields as null.
OrderedJson to_json(const UserProfile& profile);

// The profile of user_id, or nullopt on any failure. Style values are
// returned as stored; the store does not check them. Runs on a connection
// the caller holds.
std::optional<UserProfile> get_user_profile(db::Connection& conn, std::string_view user_id);

// The profile to write a meeting's notes with: that of the meeting row's
// user_id. A meeting that is missing or whose user id is NULL, empty or
// "local" (the signed-out desktop user) gets none, and get_user_profile is
// not asked.
std::optional<UserProfile> get_meeting_user_profile(db::Connection& conn, std::string_view meeting_id);

namespace cmd {

// Command get_user_profile_cmd (no arguments): the profile of the first
// users row in the table's natural order, or null when there is no user or
// no profile. Holds the shared lock for both reads. The one error is a
// broken lock, answered with the lock's own text without the "Lock error: "
// prefix ("poisoned lock: another task failed inside").
CommandResult get_user_profile_cmd(db::DbState& state);

}  // namespace cmd
}  // namespace quil::meetings
