#include "detection/preference_accessors.hpp"

namespace quil::detection {

PrefResult<std::vector<std::string>> get_meeting_detect_excluded(db::Connection& conn) {
  return db::read_list_pref(conn, "get_meeting_detect_excluded", "meeting_detect_excluded");
}

PrefResult<void> set_meeting_detect_excluded(db::Connection& conn, const std::vector<std::string>& apps) {
  return db::write_pref(conn, "set_meeting_detect_excluded", "meeting_detect_excluded", db::list_json(apps));
}

}  // namespace quil::detection
