#include "action_items/preference_accessors.hpp"

namespace quil::action_items {

PrefResult<bool> get_notify_action_item_due(db::Connection& conn) {
  return db::read_bool_pref(conn, "get_notify_action_item_due", "notify_action_item_due", true);
}

PrefResult<std::optional<int64_t>> get_overdue_last_notified_at(db::Connection& conn) {
  return db::read_int_pref(conn, "get_overdue_last_notified_at", "overdue_last_notified_at");
}

PrefResult<void> set_overdue_last_notified_at(db::Connection& conn, int64_t unix_seconds) {
  return db::write_pref(conn, "set_overdue_last_notified_at", "overdue_last_notified_at", db::int_json(unix_seconds));
}

}  // namespace quil::action_items
