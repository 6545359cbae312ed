// Why a meeting's processing or its notes failed, kept with the meeting so
// its page can say so (and offer the retry) long after the run's event has
// passed. The failure lives here and never in the meeting's title: the title
// stays the meeting's own. One record a meeting: a new failure replaces the old one, and a
// run that starts or notes that are stored clear it. Removed with the
// meeting. Functions run on a connection the caller holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "util/error_kind.hpp"
#include "util/json.hpp"

namespace quil::meetings {

// The stages a failure is told for.
inline constexpr const char* kStageProcessing = "processing";  // no usable transcript; the meeting is "error"
inline constexpr const char* kStageNotes = "notes";            // the transcript stands; no notes were written

struct MeetingFailure {
  std::string stage;
  std::string code;     // "empty_audio", "unauthorized", "too_short_recording", "notes_failed", "pipeline_error", ...
  std::string message;  // the service's or the run's own text
  std::string failed_at;
  // The error kind's name ("key_refused", "network", ...; error_kind_name);
  // empty for a row kept before failures had kinds.
  std::string kind;
  bool operator==(const MeetingFailure&) const = default;
};

// {"stage","code","kind","message","failed_at"}; "kind" is null for a row
// without one.
OrderedJson to_json(const MeetingFailure& failure);

// Stores the failure with its kind (a write that fails, for example for a
// meeting that is gone, is logged and dropped: it must never end the run's
// own work).
void record_failure(db::Connection& conn, std::string_view meeting_id, std::string_view stage, std::string_view code,
                    std::string_view message, ErrorKind kind = ErrorKind::Other);
void clear_failure(db::Connection& conn, std::string_view meeting_id);
db::Result<std::optional<MeetingFailure>> get_failure(db::Connection& conn, std::string_view meeting_id);

// A follow-up step of a finished meeting that failed (its Notion page, its
// Slack message, ...; meetings/follow_ups.hpp): the step's name, its place
// in the order the steps start, the step's own error text and its kind (the
// page says why in Japanese by kind, never by the text). One record a
// step and meeting, beside the meeting's failure above and independent of
// it: the meeting itself is fine. The steps' next start clears them.
struct FollowUpFailure {
  std::string step;
  int place = 0;
  std::string message;
  std::string failed_at;
  // The error kind's name ("key_refused", "network", ...); empty for a row
  // kept before failures had kinds.
  std::string kind;
  bool operator==(const FollowUpFailure&) const = default;
};

// {"step","kind","message","failed_at"}; "kind" is null for a row without
// one.
OrderedJson to_json(const FollowUpFailure& failure);

// Stores or replaces the step's failure (a failed write is logged and
// dropped, as for record_failure).
void record_follow_up_failure(db::Connection& conn, std::string_view meeting_id, std::string_view step, int place,
                              std::string_view message, ErrorKind kind = ErrorKind::Other);
// Every step's failure of the meeting, or the one step's.
void clear_follow_up_failures(db::Connection& conn, std::string_view meeting_id);
void clear_follow_up_failure(db::Connection& conn, std::string_view meeting_id, std::string_view step);
// In the order the steps start.
db::Result<std::vector<FollowUpFailure>> get_follow_up_failures(db::Connection& conn, std::string_view meeting_id);

}  // namespace quil::meetings
