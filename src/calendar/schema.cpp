#include "calendar/schema.hpp"

namespace quil::calendar {
namespace {

const std::string_view kCalendarTables = R"SQL(
CREATE TABLE IF NOT EXISTS calendar_events_cache (
  event_id TEXT PRIMARY KEY,
  provider TEXT NOT NULL,
  title TEXT NOT NULL,
  description TEXT,
  start_at TEXT NOT NULL,
  end_at TEXT NOT NULL,
  attendees_json TEXT NOT NULL,
  conference_url TEXT,
  cached_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_calendar_events_cache_cached_at ON calendar_events_cache(cached_at);
CREATE INDEX IF NOT EXISTS idx_calendar_events_cache_start_instant ON calendar_events_cache(unixepoch(upper(start_at)));
-- The longest cached event first: how far before today an event that still
-- runs can have begun, which bounds that read on the start index.
CREATE INDEX IF NOT EXISTS idx_calendar_events_cache_length ON calendar_events_cache(unixepoch(upper(end_at)) - unixepoch(upper(start_at)));
CREATE TABLE IF NOT EXISTS calendar_event_optout (
  event_id TEXT PRIMARY KEY,
  reason TEXT,
  decided_at TEXT NOT NULL
);
)SQL";

}  // namespace

db::Result<void> create_tables(db::Connection& conn) { return conn.exec_batch(kCalendarTables); }

}  // namespace quil::calendar
