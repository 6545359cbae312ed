#include "calendar/preference_accessors.hpp"

namespace quil::calendar {

PrefResult<std::vector<std::string>> get_calendar_selected_ids(db::Connection& conn) {
  return db::read_list_pref(conn, "get_calendar_selected_ids", "calendar_selected_ids");
}

PrefResult<void> set_calendar_selected_ids(db::Connection& conn, const std::vector<std::string>& ids) {
  return db::write_pref(conn, "set_calendar_selected_ids", "calendar_selected_ids", db::list_json(ids));
}

PrefResult<std::string> get_calendar_sensitive_regex(db::Connection& conn) {
  return db::read_string_pref(conn, "get_calendar_sensitive_regex", "calendar_sensitive_regex", "");
}

PrefResult<void> set_calendar_sensitive_regex(db::Connection& conn, std::string_view pattern) {
  return db::write_pref(conn, "set_calendar_sensitive_regex", "calendar_sensitive_regex", db::text_json(pattern));
}

PrefResult<bool> get_calendar_enabled(db::Connection& conn) {
  return db::read_bool_pref(conn, "get_calendar_enabled", "calendar_enabled", false);
}

PrefResult<void> set_calendar_enabled(db::Connection& conn, bool enabled) {
  return db::write_pref(conn, "set_calendar_enabled", "calendar_enabled", db::bool_json(enabled));
}

PrefResult<std::string> get_calendar_default_behavior(db::Connection& conn) {
  return db::read_string_pref(conn, "get_calendar_default_behavior", "calendar_default_behavior", "ask");
}

PrefResult<void> set_calendar_default_behavior(db::Connection& conn, std::string_view behavior) {
  return db::write_pref(conn, "set_calendar_default_behavior", "calendar_default_behavior", db::text_json(behavior));
}

}  // namespace quil::calendar
