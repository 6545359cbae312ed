// Overdue reminders: a system notification about the open items whose
// deadline has passed, at most once in 24 hours and only while the
// preference notify_action_item_due is on (a missing row counts as on).
// The time of the last reminder is the preference overdue_last_notified_at
// (whole seconds since 1970), so the 24-hour gate holds across restarts.
//
// Start-up runs check_and_notify 30 s after start and then every 6 hours
// (kFirstOverdueCheck, kOverdueCheckPeriod), on the task runtime; a cycle
// works on its own connection and never takes the DbState lock.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"

namespace quil::action_items {

inline constexpr std::chrono::seconds kFirstOverdueCheck{30};
inline constexpr std::chrono::seconds kOverdueCheckPeriod{21'600};
inline constexpr std::string_view kOverdueTitle = "Quil: 期限切れのタスク";

// The first 30 characters of text followed by "…" when it is longer.
std::string truncate_task(std::string_view text);

struct OverdueServices {
  // A fresh connection to the store (with the field key when encryption is on).
  std::function<db::Result<db::Connection>()> open;
  // Shows the notification (title, body); success once handed over.
  std::function<std::expected<void, std::string>(std::string_view title, std::string_view body)> notify;
};

// One reminder cycle at now. Errors: "open db failed: <db error>", the
// preference readers' and writer's texts, the overdue listing's. Logs
// "[overdue_notify] notified <n> overdue item(s)" after a reminder.
std::expected<void, std::string> check_and_notify(const OverdueServices& services,
                                                  std::chrono::system_clock::time_point now);

}  // namespace quil::action_items
