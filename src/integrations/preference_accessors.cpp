#include "integrations/preference_accessors.hpp"

#include "util/mail_domains.hpp"

namespace quil::integrations {

PrefResult<bool> get_notes_email_enabled(db::Connection& conn) {
  return db::read_bool_pref(conn, "get_notes_email_enabled", "notes_email_enabled", false);
}

PrefResult<void> set_notes_email_enabled(db::Connection& conn, bool enabled) {
  return db::write_pref(conn, "set_notes_email_enabled", "notes_email_enabled", db::bool_json(enabled));
}

PrefResult<std::vector<std::string>> get_notes_email_recipients(db::Connection& conn) {
  return db::read_list_pref(conn, "get_notes_email_recipients", "notes_email_recipients");
}

PrefResult<void> set_notes_email_recipients(db::Connection& conn, const std::vector<std::string>& recipients) {
  for (const std::string& address : recipients) {
    if (!util::plausible_email(address)) return std::unexpected("invalid email address: " + address);
  }
  return db::write_pref(conn, "set_notes_email_recipients", "notes_email_recipients", db::list_json(recipients));
}

PrefResult<bool> get_notion_auto_post_action_items(db::Connection& conn) {
  return db::read_bool_pref(conn, "get_notion_auto_post_action_items", "notion_auto_post_action_items", false);
}

PrefResult<void> set_notion_auto_post_action_items(db::Connection& conn, bool enabled) {
  return db::write_pref(conn, "set_notion_auto_post_action_items", "notion_auto_post_action_items",
                        db::bool_json(enabled));
}

}  // namespace quil::integrations
