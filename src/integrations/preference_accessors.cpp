#include "integrations/preference_accessors.hpp"

#include "util/utf8.hpp"

namespace quil::integrations {

bool plausible_email(std::string_view raw) {
  // A line break (or any other control character) would let an address
  // start a header of its own in the mail the backend builds.
  for (unsigned char c : raw) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  std::string_view address = util::trim_ascii(raw);
  size_t at = address.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view domain = address.substr(at + 1);
  return domain.find('.') != std::string_view::npos && !domain.starts_with('.') && !address.ends_with('.');
}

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
    if (!plausible_email(address)) return std::unexpected("invalid email address: " + address);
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
