#include "meetings/user_profile.hpp"

#include "util/json_fields.hpp"

namespace quil::meetings {
namespace {

constexpr std::string_view kSelectProfile =
    "SELECT user_id, display_name, role, company, industry, meeting_role, summary_style, writing_style, "
    "action_item_format, keep_technical_terms, custom_instructions FROM user_profile WHERE user_id = ?1";

// A text column whose NULL reads as the fallback; a non-text value fails.
bool read_or_default(const db::Statement& stmt, int column, std::string& out) {
  auto value = stmt.required_opt_text(column);
  if (!value) return false;
  if (*value) out = std::move(**value);
  return true;
}

bool read_optional(const db::Statement& stmt, int column, std::optional<std::string>& out) {
  auto value = stmt.required_opt_text(column);
  if (!value) return false;
  out = std::move(*value);
  return true;
}

// Anything that is not an integer (NULL, real, text) keeps the default true.
bool keep_terms_of(const db::Statement& stmt, int column) {
  auto value = stmt.required_int(column);
  return value ? *value != 0 : true;
}

std::optional<UserProfile> row_to_profile(const db::Statement& stmt) {
  UserProfile p;
  auto user_id = stmt.required_text(0);
  if (!user_id) return std::nullopt;
  p.user_id = std::move(*user_id);
  bool ok = read_optional(stmt, 1, p.display_name) && read_optional(stmt, 2, p.role) &&
            read_optional(stmt, 3, p.company) && read_optional(stmt, 4, p.industry) &&
            read_or_default(stmt, 5, p.meeting_role) && read_or_default(stmt, 6, p.summary_style) &&
            read_or_default(stmt, 7, p.writing_style) && read_or_default(stmt, 8, p.action_item_format) &&
            read_optional(stmt, 10, p.custom_instructions);
  if (!ok) return std::nullopt;
  p.keep_technical_terms = keep_terms_of(stmt, 9);
  return p;
}

// The first row's text (nullopt inside for NULL) of a one-column query,
// with arg bound to ?1 when given; nullopt on no row or any failure.
std::optional<std::optional<std::string>> first_text(db::Connection& conn, std::string_view sql,
                                                     std::optional<std::string_view> arg) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::nullopt;
  if (arg) stmt->bind(1, *arg);
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto value = stmt->required_opt_text(0);
  if (!value) return std::nullopt;
  return *value;
}

}  // namespace

OrderedJson to_json(const UserProfile& p) {
  return QUIL_JSON_FIELDS(p, user_id, display_name, role, company, industry, meeting_role, summary_style, writing_style,
                          action_item_format, keep_technical_terms, custom_instructions);
}

std::optional<UserProfile> get_user_profile(db::Connection& conn, std::string_view user_id) {
  auto stmt = conn.prepare(kSelectProfile);
  if (!stmt) return std::nullopt;
  stmt->bind(1, user_id);
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return row_to_profile(*stmt);
}

std::optional<UserProfile> get_meeting_user_profile(db::Connection& conn, std::string_view meeting_id) {
  auto user_id = first_text(conn, "SELECT user_id FROM meetings WHERE id = ?1", meeting_id);
  if (!user_id || !*user_id) return std::nullopt;
  const std::string& id = **user_id;
  if (id.empty() || id == "local") return std::nullopt;
  return get_user_profile(conn, id);
}

namespace cmd {

CommandResult get_user_profile_cmd(db::DbState& state) {
  auto held = state.lock();
  if (!held) return std::unexpected(held.error().message());
  db::Connection& conn = **held;
  auto user_id = first_text(conn, "SELECT id FROM users LIMIT 1", std::nullopt);
  if (!user_id || !*user_id) return OrderedJson(nullptr);
  auto profile = get_user_profile(conn, **user_id);
  return profile ? to_json(*profile) : OrderedJson(nullptr);
}

}  // namespace cmd
}  // namespace quil::meetings
