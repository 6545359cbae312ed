// The calendar side of a pipeline run: which calendar event a recording
// belongs to, and the calendar block for its notes prompt.
//
// The live Google calendar is asked only when an account is connected
// (google/accounts.hpp); otherwise, and when it
// finds nothing, the event of the local event cache running at the
// recording's start is taken. Neither call ever fails a run: errors are
// logged and give no event or no block.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "calendar/event.hpp"
#include "db/sqlite.hpp"

namespace quil::pipeline {

struct PipelineRuntime;

// The event matched to the meeting's recording start, on the run's connection.
std::optional<calendar::CalendarEvent> match_calendar_event(db::Connection& conn, const std::string& meeting_id,
                                                            std::chrono::system_clock::time_point recording_start);

// The Markdown calendar block for the notes, on connections of its own:
// none when the user chose "never", no event is found, the event is opted
// out or sensitive, or its context cannot be had. Related past minutes
// are searched only when the event's context can be fetched from a
// connected calendar and a Gemini key is found (security::service_key).
std::optional<std::string> build_calendar_context_for_pipeline(const PipelineRuntime& runtime,
                                                               const std::string& meeting_id);

}  // namespace quil::pipeline
