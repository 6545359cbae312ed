#include "detection/auto_recorded.hpp"

#include <optional>

#include "calendar/cache.hpp"
#include "util/time.hpp"

namespace quil::detection {

bool event_already_recorded(AutoRecordedEventsState* state, std::string_view event_id) {
  if (state == nullptr) return false;
  auto held = state->lock();
  return held && (*held)->contains(event_id);
}

void mark_event_recorded(AutoRecordedEventsState* state, std::string_view event_id) {
  if (state == nullptr) return;
  if (auto held = state->lock()) (*held)->emplace(event_id);
}

void mark_active_event_if_any(db::DbState* db, AutoRecordedEventsState* state, std::chrono::system_clock::time_point now) {
  if (db == nullptr) return;
  std::optional<std::string> running;
  {
    auto held = db->lock();
    if (!held) return;
    auto events = calendar::get_cached_events_today(**held, now);
    if (!events) return;
    for (const auto& event : *events) {
      auto start = util::parse_rfc3339(event.start);
      auto end = util::parse_rfc3339(event.end);
      if (start && end && *start <= now && now <= *end) {
        running = event.id;
        break;
      }
    }
  }
  if (running) mark_event_recorded(state, *running);
}

}  // namespace quil::detection
