#include "detection/auto_recorded.hpp"

#include <optional>

#include "calendar/cache.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace quil::detection {
namespace {

std::shared_ptr<spdlog::logger> recorded_events_log() { return util::logger("quil::detection::auto_recorded"); }

constexpr std::string_view kAutoRecordedTable = R"SQL(
CREATE TABLE IF NOT EXISTS calendar_autorecord_events (
  event_id TEXT PRIMARY KEY,
  outcome TEXT NOT NULL,
  decided_at TEXT NOT NULL
);
)SQL";

// Whether the store holds the event; nullopt when it cannot be asked.
std::optional<bool> stored_autorecord_event(db::DbState& store, std::string_view event_id) {
  auto held = store.lock();
  if (!held) return std::nullopt;
  auto stmt = (*held)->prepare("SELECT 1 FROM calendar_autorecord_events WHERE event_id = ?1");
  if (!stmt) return std::nullopt;
  auto row = stmt->bind(1, event_id).step();
  if (!row) return std::nullopt;
  return *row;
}

}  // namespace

std::string_view outcome_name(AutoRecordOutcome outcome) {
  return outcome == AutoRecordOutcome::Declined ? "declined" : "recorded";
}

std::expected<void, std::string> create_autorecord_events_table(db::Connection& conn,
                                                                std::chrono::system_clock::time_point now) {
  auto fail = [](const db::DbError& e) {
    return std::unexpected("Failed to create calendar_autorecord_events table: " + e.message());
  };
  if (auto created = conn.exec_batch(kAutoRecordedTable); !created) return fail(created.error());
  // Past events never come back to the calendar's "now"; a month is ample.
  auto stmt = conn.prepare("DELETE FROM calendar_autorecord_events WHERE decided_at < ?1");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, util::to_rfc3339_seconds(now - std::chrono::days(kAutoRecordedKeepDays)));
  if (auto pruned = stmt->run(); !pruned) return fail(pruned.error());
  return {};
}

bool event_already_recorded(AutoRecordedEventsState* state, std::string_view event_id) {
  if (state == nullptr) return false;
  {
    auto held = state->seen_.lock();
    if (held && (*held)->contains(event_id)) return true;
  }
  if (state->store_ == nullptr || !stored_autorecord_event(*state->store_, event_id).value_or(false)) return false;
  if (auto held = state->seen_.lock()) (*held)->emplace(event_id);
  return true;
}

void mark_event_outcome(AutoRecordedEventsState* state, std::string_view event_id, AutoRecordOutcome outcome) {
  if (state == nullptr) return;
  if (auto held = state->seen_.lock()) (*held)->emplace(event_id);
  if (state->store_ == nullptr) return;
  auto held = state->store_->lock();
  if (!held) {
    recorded_events_log()->warn("calendar event {} not kept: {}", event_id, held.error().message());
    return;
  }
  auto stmt = (*held)->prepare(
      "INSERT INTO calendar_autorecord_events (event_id, outcome, decided_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(event_id) DO UPDATE SET outcome = excluded.outcome, decided_at = excluded.decided_at");
  if (!stmt) {
    recorded_events_log()->warn("calendar event {} not kept: {}", event_id, stmt.error().message());
    return;
  }
  stmt->bind_all(event_id, outcome_name(outcome), util::to_rfc3339_seconds(std::chrono::system_clock::now()));
  if (auto done = stmt->run(); !done) {
    recorded_events_log()->warn("calendar event {} not kept: {}", event_id, done.error().message());
  }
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
