// The calendar events the automatic recorders must leave alone: those
// already recorded (by the meeting monitor, the calendar auto-record
// poller or a manual start while the event ran), and those the user
// declined. The store keeps them (table calendar_autorecord_events, owned
// here), so a restart while the event is still on the calendar does not
// open the microphone again; a copy in memory answers repeated questions
// and stands in when the store is missing or its lock is broken. Rows older
// than kAutoRecordedKeepDays are dropped when the table is opened at start.
// Every operation locks the set, then (never both at once) the store, for
// one step; thread-safe. Callers must not hold the store's lock.
#pragma once

#include <chrono>
#include <expected>
#include <set>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "util/guarded.hpp"

namespace quil::detection {

inline constexpr int kAutoRecordedKeepDays = 30;

// Why an event is left alone.
enum class AutoRecordOutcome { Recorded, Declined };
std::string_view outcome_name(AutoRecordOutcome outcome);  // "recorded", "declined"

// Creates calendar_autorecord_events when missing and drops rows decided
// more than kAutoRecordedKeepDays before now. "Failed to create
// calendar_autorecord_events table: {}" on failure.
std::expected<void, std::string> create_autorecord_events_table(
    db::Connection& conn, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

class AutoRecordedEventsState {
 public:
  // store may be null: the set then lives in memory only.
  explicit AutoRecordedEventsState(db::DbState* store = nullptr) : store_(store) {}

 private:
  friend bool event_already_recorded(AutoRecordedEventsState*, std::string_view);
  friend void mark_event_outcome(AutoRecordedEventsState*, std::string_view, AutoRecordOutcome);
  db::DbState* store_;
  util::Guarded<std::set<std::string, std::less<>>> seen_;
};

// True when the event was recorded or declined, in this run or an earlier
// one; false when the state is missing.
bool event_already_recorded(AutoRecordedEventsState* state, std::string_view event_id);
// Keeps the event with its outcome (the later outcome replaces an earlier
// one); nothing when the state is missing. A store that cannot be written
// is logged; the memory copy still holds the event for this run.
void mark_event_outcome(AutoRecordedEventsState* state, std::string_view event_id, AutoRecordOutcome outcome);
inline void mark_event_recorded(AutoRecordedEventsState* state, std::string_view event_id) {
  mark_event_outcome(state, event_id, AutoRecordOutcome::Recorded);
}

// Marks the first of today's cached events (in cache order) whose start and
// end are RFC 3339 and that runs at now (start <= now <= end). Reads the
// cache under the store lock and releases it before marking; nothing when
// the store is missing, its lock is broken or no event runs.
void mark_active_event_if_any(db::DbState* db, AutoRecordedEventsState* state,
                              std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace quil::detection
