#include "meetings/user_profile.hpp"

#include "util/json_fields.hpp"

namespace quil::meetings {
namespace {

constexpr std::string_view kSelectProfile =
    "SELECT user_id, display_name, role, company, industry, meeting_role, summary_style, writing_style, "
    "action_item_format, keep_technical_terms, custom_instructions FROM user_profile WHERE user_id = ?1";

// Anything that is not an integer (NULL, real, text) keeps the default true.
bool keep_terms_of(const db::Statement& stmt, int column) {
  auto value = stmt.required_int(column);
  return value ? *value != 0 : true;
}

std::optional<UserProfile> row_to_profile(const db::Statement& stmt) {
  UserProfile p;
  auto read = db::read_row(stmt, p.user_id, p.display_name, p.role, p.company, p.industry,
                           db::null_as_default(p.meeting_role), db::null_as_default(p.summary_style),
                           db::null_as_default(p.writing_style), db::null_as_default(p.action_item_format),
                           db::skip_column, p.custom_instructions);
  if (!read) return std::nullopt;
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
