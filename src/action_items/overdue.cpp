#include "action_items/overdue.hpp"

#include "action_items/item_views.hpp"
#include "action_items/preference_accessors.hpp"
#include "db/preference_accessors.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace quil::action_items {
namespace {

constexpr size_t kTaskChars = 30;
constexpr int64_t kReminderGapSecs = 86'400;

}  // namespace

std::string truncate_task(std::string_view text) {
  if (util::utf8_length(text) <= kTaskChars) return std::string(text);
  return util::utf8_truncate(text, kTaskChars) + "…";
}

std::expected<void, std::string> check_and_notify(const OverdueServices& services,
                                                  std::chrono::system_clock::time_point now) {
  auto conn = services.open();
  if (!conn) return std::unexpected("open db failed: " + conn.error().message());
  auto enabled = action_items::get_notify_action_item_due(*conn);
  if (!enabled) return std::unexpected(enabled.error());
  if (!*enabled) return {};
  auto overdue = get_overdue_items(*conn);
  if (!overdue) return std::unexpected(overdue.error());
  if (overdue->empty()) return {};
  const int64_t now_secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  auto last = action_items::get_overdue_last_notified_at(*conn);
  if (!last) return std::unexpected(last.error());
  if (*last && now_secs - **last < kReminderGapSecs) return {};
  const std::string body = overdue->size() == 1
                               ? fmt::format("「{}」 の期限が過ぎています", truncate_task(overdue->front().task))
                               : fmt::format("{} 件のアクションアイテムが期限切れです", overdue->size());
  if (auto shown = services.notify(kOverdueTitle, body); !shown) return std::unexpected(shown.error());
  if (auto stored = action_items::set_overdue_last_notified_at(*conn, now_secs); !stored) return std::unexpected(stored.error());
  util::logger("quil::overdue_notify")->info("[overdue_notify] notified {} overdue item(s)", overdue->size());
  return {};
}

}  // namespace quil::action_items
