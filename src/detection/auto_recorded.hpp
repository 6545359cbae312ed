// The calendar events already recorded since the application started: the
// meeting monitor, the calendar auto-record poller and manual starts (the
// recording-start listener) share it, so no event is recorded twice by
// itself. Kept in memory only; a restart forgets it. Every operation locks
// the set for one operation; thread-safe.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "util/guarded.hpp"

namespace quil::detection {

using AutoRecordedEventsState = util::Guarded<std::set<std::string, std::less<>>>;

// False when the state is missing or its lock is broken.
bool event_already_recorded(AutoRecordedEventsState* state, std::string_view event_id);
// Nothing is kept when the state is missing or its lock is broken.
void mark_event_recorded(AutoRecordedEventsState* state, std::string_view event_id);

// Marks the first of today's cached events (in cache order) whose start and
// end are RFC 3339 and that runs at now (start <= now <= end). Reads the
// cache under the store lock and releases it before marking; nothing when
// the store is missing, its lock is broken or no event runs.
void mark_active_event_if_any(db::DbState* db, AutoRecordedEventsState* state,
                              std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace quil::detection
